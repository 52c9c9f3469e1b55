// One libFuzzer target: CMake names the entry point it drives
// (DORVANE_FUZZ_ENTRY) and the header declaring it (DORVANE_FUZZ_HEADER).

#include "log/logger.hpp"

#include DORVANE_FUZZ_HEADER

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

// Readers log what they refuse; millions of refusals on standard error would
// drown libFuzzer's own report. The lines are still formatted, just dropped.
class DiscardWriter final : public dorvane::log::Writer {
public:
    dorvane::base::Result<std::size_t> Write(std::string_view data) override { return data.size(); }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dorvane::log::SetGlobalOutput(std::make_shared<DiscardWriter>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return DORVANE_FUZZ_ENTRY(data, size);
}
