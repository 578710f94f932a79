#include <spdlog/spdlog.h>

#include <cstdio>

#include "common/result.h"

void fatal(const std::string& message) {
    // _Exit skips the stdio and spdlog buffers, so records logged just before the failure would be lost.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& log) { log->flush(); });
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}
