/*
 * Implements the test helpers: file helpers, a polling wait, a scan for raw control characters,
 * and a glog sink that stores messages. LogCapture adds itself to glog's sinks for exactly its
 * lifetime. Each of its members locks mu_, so records can be read while other threads log.
 */
#include "support/camtest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/utf8.h"

namespace camtest {

bool inSandbox() {
    struct stat st;
    const char* mark = getenv("VCAM_SANDBOX");
    // Both conditions must hold: the variable must equal exactly "1", and /.vcam must be a
    // directory. stat follows symlinks, so a link to a directory also counts.
    return mark && std::string(mark) == "1" && stat("/.vcam", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// unlink errors, such as a missing file, are ignored.
void removeFile(const std::string& path) { unlink(path.c_str()); }

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // Past the deadline the predicate gets one last check, so a condition that became true
        // during the final sleep still succeeds.
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

::testing::AssertionResult holdsNoRawControl(const std::string& text) {
    std::map<std::string, size_t> found;  // "U+001B" or a lone "byte 0x9B", to its count
    char name[16];
    for (size_t i = 0; i < text.size();) {
        pnocamera::Utf8Char c = pnocamera::decodeUtf8(text.data() + i, text.size() - i);
        // Zero length means no valid UTF-8 sequence starts here, so the scan advances a single
        // byte.
        if (c.length == 0) {
            auto byte = static_cast<unsigned char>(text[i++]);
            if (byte < 0x80 || byte > 0x9F) continue;
            std::snprintf(name, sizeof name, "byte 0x%02X", byte);
            ++found[name];
            continue;
        }
        i += c.length;
        // LF and TAB are the only control characters allowed. For example, ESC is recorded as
        // "U+001B".
        if (!pnocamera::isControlCharacter(c.code_point) || c.code_point == '\n' || c.code_point == '\t') continue;
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c.code_point));
        ++found[name];
    }
    if (found.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure() << "raw control characters:";
    // std::map sorts its keys, so the output reads like " U+001B x2 byte 0x9B x1".
    for (const auto& f : found) failure << " " << f.first << " x" << f.second;
    return failure;
}

LogCapture::LogCapture() { google::AddLogSink(this); }
LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
                      const char* message, size_t message_len) {
    std::lock_guard<std::mutex> lock(mu_);
    // Only severity and text are kept; file, line and time are dropped.
    records_.push_back({severity, std::string(message, message_len)});
}

std::vector<LogCapture::Record> LogCapture::records() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy so callers can iterate without holding the lock.
    return records_;
}

int LogCapture::count(google::LogSeverity severity, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto& r : records_)
        if (r.severity == severity && r.text == text) ++n;
    return n;
}

bool LogCapture::contains(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& r : records_)
        if (r.text.find(part) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
}

}  // namespace camtest
