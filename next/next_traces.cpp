#include "next/next_traces.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "common/log.h"

namespace {

constexpr const char* kLogTarget = "machines::spectrum_next::lifecycle";
constexpr size_t kMaxNameLength = 40;
constexpr uint8_t kRst08 = 0xCF;
constexpr uint8_t kFOpen = 0x9A;

// The esxDOS / NextZXOS disk API, codes 0x85 to 0xAF; a gap has no name.
constexpr std::array<const char*, 0xAF - 0x85 + 1> kFunctionNames = {
    "DISK_FILEMAP", "DISK_STRMSTART", "DISK_STRMEND", nullptr,     "DISK_STATUS", nullptr,    "M_DOSVERSION",
    nullptr,        "M_GETHANDLE",    "M_GETDATE",    "M_EXECCMD", "M_TAPEIN",    "M_GETERR", "M_P3DOS",
    nullptr,        "M_GETSETDRV",    "M_ERRH",       nullptr,     nullptr,       nullptr,    nullptr,
    "F_OPEN",       "F_CLOSE",        "F_SYNC",       "F_READ",    "F_WRITE",     "F_SEEK",   "F_FGETPOS",
    "F_FSTAT",      nullptr,          "F_OPENDIR",    "F_READDIR", nullptr,       nullptr,    "F_REWINDDIR",
    "F_GETCWD",     "F_CHDIR",        "F_MKDIR",      "F_RMDIR",   "F_STAT",      "F_UNLINK", "F_TRUNCATE",
    "F_CHMOD",
};

std::string name_suffix(const std::string& name) { return name.empty() ? std::string() : fmt::format(" \"{}\"", name); }

void put_hex(char* out, unsigned value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[i] = kDigits[value & 0xF];
}

}  // namespace

// The trace file behind its write buffer; dropping it writes out what is buffered.
class NextTraces::PcTraceFile {
public:
    PcTraceFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    PcTraceFile(const PcTraceFile&) = delete;
    PcTraceFile& operator=(const PcTraceFile&) = delete;
    ~PcTraceFile() {
        flush();
        if (::close(fd_) != 0) report(errno);
    }

    static constexpr size_t kLineLength = 13;  // "PPPP SSSS OO\n"

    void line(uint16_t pc, uint16_t sp, uint8_t opcode) {
        if (used_ + kLineLength > buffer_.size()) flush();
        char* p = buffer_.data() + used_;
        put_hex(p, pc, 4);
        p[4] = ' ';
        put_hex(p + 5, sp, 4);
        p[9] = ' ';
        put_hex(p + 10, opcode, 2);
        p[12] = '\n';
        used_ += kLineLength;
    }

    // A failed write loses the buffered lines; the trace goes on with the next ones.
    void flush() {
        size_t done = 0;
        while (done < used_) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                report(n < 0 ? errno : EIO);
                break;
            }
            done += static_cast<size_t>(n);
        }
        used_ = 0;
    }

private:
    // The run never stops for the trace, so one warning says the file is incomplete.
    void report(int err) {
        if (std::exchange(warned_, true)) return;
        logger(kLogTarget)
            ->warn("PC trace: writing {} failed: {}; the trace is incomplete and later errors are not reported", path_,
                   std::strerror(err));
    }

    int fd_;
    std::string path_;
    std::array<char, 8192> buffer_;
    size_t used_ = 0;
    bool warned_ = false;
};

NextTraces::NextTraces() = default;
NextTraces::~NextTraces() = default;
NextTraces::NextTraces(NextTraces&&) = default;
NextTraces& NextTraces::operator=(NextTraces&&) = default;

Result<void> NextTraces::start_pc_trace(const std::filesystem::path& path) {
    // Written out before the open, so restarting on the same file does not land old lines in the new trace.
    if (pc_file_) pc_file_->flush();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::make("creating {}: {}", path.string(), std::strerror(errno));
    pc_file_ = std::make_unique<PcTraceFile>(fd, path.string());
    return success();
}

void NextTraces::pc_trace_instruction(uint32_t frame, uint16_t pc, uint16_t sp, uint8_t opcode) {
    if (pc_trace_due(frame)) pc_file_->line(pc, sp, opcode);
}

const char* NextTraces::esxdos_function_name(uint8_t code) {
    if (code < 0x85 || code > 0xAF) return "esx?";
    const char* name = kFunctionNames[code - 0x85];
    return name ? name : "esx?";
}

void NextTraces::before_instruction_esxdos(uint32_t frame, uint16_t pc, uint16_t sp,
                                           const std::function<uint8_t(uint16_t)>& read_mem,
                                           const std::function<Z80()>& read_regs) {
    if (!esxdos_on_) return;
    std::optional<Z80> regs;
    // The handler returns past the function code byte with SP as it was at the RST; a call re-recorded after a
    // breakpoint stop on it has the same return point, hence the loop.
    while (!pending_.empty() && pending_.back().return_pc == pc && pending_.back().sp == sp) {
        const PendingCall call = std::move(pending_.back());
        pending_.pop_back();
        const auto log = logger(kLogTarget);
        if (!log->should_log(LogLevel::info)) continue;
        if (!regs) regs = read_regs();
        log->info(
            "[esxdos] f{:5} {:02X}:{:12} <- {} A={:02X} BC={:04X} DE={:04X} HL={:04X}   "
            "[in A={:02X} BC={:04X} DE={:04X} HL={:04X} IX={:04X}{}]",
            call.frame, call.code, esxdos_function_name(call.code), (regs->af & 1) ? "ERR" : "ok", regs->af >> 8,
            regs->regs.bc, regs->regs.de, regs->regs.hl, call.a, call.bc, call.de, call.hl, call.ix,
            name_suffix(call.name));
    }

    if (read_mem(pc) != kRst08) return;
    const uint8_t code = read_mem(static_cast<uint16_t>(pc + 1));
    // Codes below 0x80 are the ROM's own RST 8 error reports, not disk calls.
    if (!(code & 0x80)) return;
    if (!regs) regs = read_regs();
    PendingCall call;
    call.frame = frame;
    call.return_pc = static_cast<uint16_t>(pc + 2);
    call.sp = sp;
    call.a = static_cast<uint8_t>(regs->af >> 8);
    call.bc = regs->regs.bc;
    call.de = regs->regs.de;
    call.hl = regs->regs.hl;
    call.ix = regs->index.ix;
    call.code = code;
    if (code == kFOpen) {
        for (size_t i = 0; i < kMaxNameLength; ++i) {
            const uint8_t c = read_mem(static_cast<uint16_t>(call.hl + i));
            if (c == 0x00 || c == 0xFF) break;
            call.name.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.');
        }
    }
    if (const auto log = logger(kLogTarget); log->should_log(LogLevel::info)) {
        log->info("[esxdos] f{:5} {:02X}:{:12} -> A={:02X} BC={:04X} DE={:04X} HL={:04X} IX={:04X}{}", call.frame,
                  call.code, esxdos_function_name(call.code), call.a, call.bc, call.de, call.hl, call.ix,
                  name_suffix(call.name));
    }
    pending_.push_back(std::move(call));
    if (pending_.size() > kMaxPending) pending_.pop_front();
}
