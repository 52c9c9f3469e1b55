/*
 * Queues log text per destination while a batch is open on the current thread, and writes straight
 * through otherwise. Opening and closing a batch move a thread-local pointer, so nested batches
 * must close in reverse order on their own thread.
 */
#include "log/line_batch.hpp"

#include <tuple>

namespace dorvane::log {
namespace {

thread_local LineBatch* current = nullptr;

} // namespace

LineBatch::LineBatch() : previous(current) {
    current = this;
}

LineBatch::~LineBatch() {
    Flush();
    current = previous;
}

LineBatch* LineBatch::Current() {
    return current;
}

void LineBatch::Add(const std::shared_ptr<Writer>& out, std::string_view line) {
    Pending* slot = nullptr;
    for (auto& p : pending) {
        if (p.out == out) {
            slot = &p;
            break;
        }
    }
    if (slot == nullptr) {
        slot = &pending.emplace_back(Pending{out, {}});
    }
    // The limit is tested before appending: 3990 queued bytes and a 20-byte line send the 3990
    // first. A single line above kMaxBytes stays whole.
    if (!slot->text.empty() && slot->text.size() + line.size() > kMaxBytes) {
        std::ignore = slot->out->Write(slot->text);
        slot->text.clear();
    }
    slot->text += line;
}

void LineBatch::Flush() {
    for (auto& p : pending) {
        if (!p.text.empty()) {
            std::ignore = p.out->Write(p.text);
        }
    }
    // Holding no writer between rounds: a replaced log file closes as usual.
    pending.clear();
}

void WriteLine(const std::shared_ptr<Writer>& out, std::string_view line) {
    if (auto* batch = LineBatch::Current()) {
        batch->Add(out, line);
        return;
    }
    std::ignore = out->Write(line);
}

} // namespace dorvane::log
