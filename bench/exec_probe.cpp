// A program for the executor benchmark: prints the monotonic clock as the
// first thing it does and again as the last, so the benchmark can tell the
// time spent before the program ran and after it ended. Linked statically, so
// there is no dynamic loader between exec and main.

#include <cstdio>
#include <ctime>

namespace {

long long monotonicNanos() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

} // namespace

int main() {
    const long long start = monotonicNanos();
    std::printf("start %lld\n", start);
    std::printf("end %lld\n", monotonicNanos());
    return 0;
}
