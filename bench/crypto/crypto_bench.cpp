// bench-crypto: how long the loader's decryption of a largest firmware file takes,
// and the throughput of the hash, RC4 and Base64 underneath it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto/components/crypto.h"
#include "firmware/firmware_loader.h"
#include "firmware/pex_writer.h"

#include <QTemporaryDir>
#include <fstream>

namespace {

constexpr char kPassphrase[] = "k7p3&";
// The largest image is 514 blocks of 128 bytes, i.e. 4,112 records of 16 bytes.
constexpr int kLargestRecords = 514 * 128 / 16;
constexpr int kRecordBytes = 16;

std::string HexByte(unsigned v) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", v & 0xFF);
    return text;
}

// Intel HEX data records covering 0 .. 65,791 with 16 bytes each.
std::vector<std::string> LargestRecordTexts() {
    std::vector<std::string> records;
    std::uint32_t seed = 12345;
    for (int r = 0; r < kLargestRecords; ++r) {
        const unsigned address = static_cast<unsigned>(r * kRecordBytes) & 0xFFFF;
        unsigned sum = kRecordBytes + (address >> 8) + (address & 0xFF);
        std::string line =
            ":" + HexByte(kRecordBytes) + HexByte(address >> 8) + HexByte(address) + "00";
        for (int i = 0; i < kRecordBytes; ++i) {
            seed = seed * 1103515245u + 12345u;
            const unsigned b = (seed >> 16) & 0xFF;
            sum += b;
            line += HexByte(b);
        }
        line += HexByte(0x100 - (sum & 0xFF));
        records.push_back(line);
    }
    return records;
}

std::vector<std::string> EncryptedLines(const std::vector<std::string>& records) {
    TRc4Cipher writer;
    writer.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
    std::vector<std::string> lines;
    lines.reserve(records.size());
    for (const auto& r : records) lines.push_back(writer.EncryptText(r));
    return lines;
}

// What the loader spends in the cipher for one file: DecryptText once per line on a
// freshly keyed cipher (Rewind gives the same state as keying afresh).
void BM_DecryptLargestFirmwareFile(benchmark::State& state) {
    const auto lines = EncryptedLines(LargestRecordTexts());
    std::int64_t bytes = 0;
    for (const auto& l : lines) bytes += static_cast<std::int64_t>(l.size());
    TRc4Cipher cipher;
    cipher.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
    for (auto _ : state) {
        cipher.Rewind();
        for (const auto& line : lines) {
            std::string text = cipher.DecryptText(line);
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_DecryptLargestFirmwareFile)->Unit(benchmark::kMillisecond);

// The whole load of a largest ".pex" file from disk: read, decrypt, check, place, pad, write
// and delete "data.bin". The cipher is keyed afresh each time because a load wipes it.
void BM_LoadLargestFirmwareFile(benchmark::State& state) {
    QTemporaryDir dir;
    const std::string work = dir.path().toStdString() + "/";
    const std::string pex = work + "largest.pex";
    std::ofstream(pex, std::ios::binary) << EncodePexText(LargestRecordTexts(), kPassphrase);
    std::vector<std::uint8_t> image(kImageCapacity);
    std::int64_t imageSize = 0;
    FirmwareLoadIo io;
    io.log = [](const std::string&) {};
    TRc4Cipher cipher;
    for (auto _ : state) {
        cipher.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
        if (!LoadFirmwareFile(pex, work, cipher, image.data(), imageSize, io)) state.SkipWithError("load failed");
    }
    state.counters["image_bytes"] = static_cast<double>(imageSize);
}
BENCHMARK(BM_LoadLargestFirmwareFile)->Unit(benchmark::kMillisecond);

// Keying from the passphrase, as the window does once at creation.
void BM_InitFromPassphrase(benchmark::State& state) {
    TRc4Cipher cipher;
    for (auto _ : state) cipher.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
}
BENCHMARK(BM_InitFromPassphrase)->Unit(benchmark::kMicrosecond);

void BM_Sha256(benchmark::State& state) {
    const std::string message(static_cast<std::size_t>(state.range(0)), 'q');
    std::uint8_t digest[TSha256Hash::kDigestBytes];
    TSha256Hash hash;
    for (auto _ : state) {
        hash.Start();
        hash.FeedText(message);
        hash.Finish(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1024)->Arg(65536)->Arg(1 << 20);

void BM_Rc4Bytes(benchmark::State& state) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
    TRc4Cipher cipher;
    cipher.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
    for (auto _ : state) {
        cipher.EncryptBytes(data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Rc4Bytes)->Arg(43)->Arg(65536);

void BM_DecodeBase64(benchmark::State& state) {
    const std::string text =
        EncodeBase64Text(std::string(static_cast<std::size_t>(state.range(0)), 'x'));
    for (auto _ : state) {
        std::string bytes = DecodeBase64Text(text);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeBase64)->Arg(43)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
