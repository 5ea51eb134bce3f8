// Temporary: handlers whose layers are not wired yet.
#include "app/unit_maj.h"

void TForm_Base::CreateSerialPort() {}
void TForm_Base::KeyCipher() {}
void TForm_Base::ScanSerialPorts() {}
void TForm_Base::SetUpWorkingFolder() {}
void TForm_Base::FormClose(QObject*) { toolkit::Terminate(); }
void TForm_Base::Button_DownloadClick(QObject*) {}
void TForm_Base::Button_LoadFileClick(QObject*) {}
void TForm_Base::Button_ConnectClick(QObject*) {}
void TForm_Base::Button_UpdateDeviceClick(QObject*) {}
void TForm_Base::Timer_ConnexionTimer(QObject*) {}
void TForm_Base::Timer_BootTimer(QObject*) {}
void TForm_Base::SerialPortPacket(QObject*) {}
bool TForm_Base::LoadFirmwareFile() { return false; }
void TForm_Base::SendFirmware() {}
std::uint16_t TForm_Base::Crc16(const std::uint8_t*, std::int32_t, std::uint16_t, std::uint16_t) { return 0; }
