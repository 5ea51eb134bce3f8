// The updater program: one window that leads the user through the four update steps.
#include <QApplication>

#include "app/app_settings.h"
#include "app/unit_maj.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName("Quenmar updater");
    TForm_Base* form = CreateForm(ReadAppSettings());
    toolkit::ShowCentred(form);
    const int rc = toolkit::RunMessageLoop();
    delete form;
    return rc;
}
