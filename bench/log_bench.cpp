// The logger's costs: a line below the level (must be one comparison), and
// whole text and JSON lines with three fields, formatted and handed to a
// writer that discards them.

#include "base/error.hpp"
#include "log/logger.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace dorvane;

class DiscardWriter final : public log::Writer {
public:
    base::Result<std::size_t> Write(std::string_view data) override {
        benchmark::DoNotOptimize(data.data());
        return data.size();
    }
};

const std::string kTaskID = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
const base::Error
    kError("failed to read task file /var/lib/dorvane/tasks/3f2a.json: permission denied");

void BM_SuppressedDebug(benchmark::State& state) {
    log::ConfigureGlobalLogger("INFO", "text", true, false);
    for (auto _ : state) {
        log::Debug("Loaded task from storage",
                   {{"task_id", kTaskID}, {"attempt", 3}, {"error", kError}});
    }
}
BENCHMARK(BM_SuppressedDebug);

// The floor under the line above: the same check without fields to build.
void BM_SuppressedDebugNoFields(benchmark::State& state) {
    log::ConfigureGlobalLogger("INFO", "text", true, false);
    for (auto _ : state) {
        log::Debug("Loaded task from storage");
    }
}
BENCHMARK(BM_SuppressedDebugNoFields);

std::shared_ptr<log::TarvoLogger> discardingLogger(std::string_view format) {
    auto logger = log::NewSimpleLoggerWithConfig("INFO", format, true, false);
    logger->SetOutput(std::make_shared<DiscardWriter>());
    return logger;
}

void BM_TextLineThreeFields(benchmark::State& state) {
    auto logger = discardingLogger("text");
    for (auto _ : state) {
        logger->Info("Failed to save task to storage",
                     {{"task_id", kTaskID}, {"attempt", 3}, {"error", kError}});
    }
}
BENCHMARK(BM_TextLineThreeFields);
BENCHMARK(BM_TextLineThreeFields)->Threads(2);

void BM_JSONLineThreeFields(benchmark::State& state) {
    auto logger = discardingLogger("json");
    for (auto _ : state) {
        logger->Info("Failed to save task to storage",
                     {{"task_id", kTaskID}, {"attempt", 3}, {"error", kError}});
    }
}
BENCHMARK(BM_JSONLineThreeFields);

} // namespace

BENCHMARK_MAIN();
