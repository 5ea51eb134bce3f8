// Step 4: the bootloader entry, the wait for its request and the transfer, as the engine runs
// them.
#include <QPushButton>

#include "app/unit_maj.h"

void TForm_Base::Button_UpdateDeviceClick(QObject*) {
    // After "Aborded!": the bootloader entry once more, on the same port.
    if (engine_) engine_->RetryBootloader();
}

void TForm_Base::Timer_BootTimer(QObject*) {
    Label_Message->SetCaption("Aborded!");
    Button_UpdateDevice->setEnabled(true);
}
