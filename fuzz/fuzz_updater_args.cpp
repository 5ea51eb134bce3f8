// quenmar-updater's command line, whatever the words: the parse ends, and a usage error, and
// only a usage error, has a reason.
#include <cstdint>
#include <cstdlib>

#include "arguments.h"
#include "fuzz_command_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quenmar::updater::Request;
    const FuzzedArgs args = WordsOf("quenmar-updater", data, size);
    std::string why;
    const Request r = quenmar::updater::ParseArguments(args.argc(), args.argv.data(), why);
    if ((r == Request::UsageError) == why.empty()) std::abort();
    return 0;
}
