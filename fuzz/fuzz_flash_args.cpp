// quenmar-flash's command line, whatever the words: the parse ends, a usage error has a reason,
// and what it accepts is consistent (no empty value, --quiet never with --verbose).
#include <cstdint>
#include <cstdlib>

#include "command_line.h"
#include "fuzz_command_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quenmar::flash;
    const FuzzedArgs args = WordsOf("quenmar-flash", data, size);
    Options o;
    std::string why;
    const Request r = ParseCommandLine(args.argc(), args.argv.data(), o, why);
    if ((r == Request::UsageError) == why.empty()) std::abort();
    if (r != Request::Run) return 0;
    if (o.quiet && o.verbose) std::abort();
    if (o.havePassphrase && o.passphrase.empty()) std::abort();
    for (const std::string& port : o.ports)
        if (port.empty()) std::abort();
    if (!o.ports.empty() && o.ports.back() != o.port) std::abort();
    if (o.ports.empty() && !o.port.empty()) std::abort();
    return 0;
}
