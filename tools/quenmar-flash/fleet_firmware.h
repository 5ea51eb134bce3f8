// The fleet's firmware, fetched or read and checked once with the engine's own fetch-and-check
// (the signature included): a private copy of the checked ".pex" bytes (and the signature that
// verified them, beside it) that the per-device runs load, in a folder only this user can read,
// removed at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct FleetFirmwareSource {
    std::string localFile;   // the --file; empty: download from serverHost
    std::string serverHost;  // [https://]HOST[:PORT]
    std::string passphrase;
    std::string publicKey;  // empty: the origin is not checked
    std::string caFile;
    const std::atomic<bool>* stop = nullptr;  // ends the download early
};

class FleetFirmware {
  public:
    FleetFirmware() = default;
    ~FleetFirmware();  // removes the private copy and its folder
    FleetFirmware(const FleetFirmware&) = delete;
    FleetFirmware& operator=(const FleetFirmware&) = delete;

    // Gets the file into a fresh private folder (mode 0700) and checks it with the firmware
    // loader, as one update does. False with `reason` (one line) and `detail` (the loader's
    // checks, the download's cause) when there is no usable firmware.
    bool Prepare(const FleetFirmwareSource& source, std::string& reason,
                 std::vector<std::string>& detail);

    const std::string& CopyPath() const { return copy_; }
    std::int64_t ImageSize() const { return imageSize_; }
    // The maker's signed comment once the signature verified; empty without a public key.
    const std::string& TrustedComment() const { return trustedComment_; }
    // The signature's key id once it verified; empty without a public key.
    const std::string& KeyId() const { return keyId_; }
    bool OriginChecked() const { return originChecked_; }
    // The checked copy's image (kImageCapacity bytes, ImageSize of them used), once prepared.
    const std::vector<std::uint8_t>& Image() const { return image_; }

  private:
    std::string folder_;  // with a separator at its end
    std::string copy_;
    std::int64_t imageSize_ = 0;
    std::string trustedComment_;
    std::string keyId_;
    bool originChecked_ = false;
    std::vector<std::uint8_t> image_;
};
