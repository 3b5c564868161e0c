#include "core/x86/disassembly.h"

#include <algorithm>

namespace core {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kCrLf = "\r\n";

// Appends to a fixed buffer; remembers whether anything did not fit.
class Appender {
public:
    explicit Appender(std::span<char> out) : out_(out) {}

    void Put(std::string_view s) {
        if (s.size() > out_.size() - size_) {
            overflow_ = true;
            return;
        }
        std::copy(s.begin(), s.end(), out_.begin() + static_cast<std::ptrdiff_t>(size_));
        size_ += s.size();
    }
    void Advance(std::size_t n) { size_ += n; }
    std::span<char> Rest() const { return out_.subspan(size_); }
    void Overflow() { overflow_ = true; }
    std::size_t Size() const { return overflow_ ? 0 : size_; }

private:
    std::span<char> out_;
    std::size_t size_ = 0;
    bool overflow_ = false;
};

} // namespace

DisasmWindow SelectDisasmWindow(std::size_t lineCount, std::size_t failureIndex,
                                unsigned limit) noexcept {
    DisasmWindow window;
    if (failureIndex >= lineCount) {
        return window;
    }
    // In 64 bits: the limit comes from the settings, and size_t has 32 on the target.
    const std::uint64_t keepBefore = std::uint64_t{limit} * 12 / 10;
    if (std::uint64_t{failureIndex} + 1 > keepBefore) {
        window.first = failureIndex - std::min<std::size_t>(limit, failureIndex);
        window.elidedBefore = true;
    }
    const std::size_t following = lineCount - failureIndex - 1;
    window.end = failureIndex + 1 + std::min<std::size_t>(limit, following);
    window.elidedAfter = following > limit;
    return window;
}

std::size_t FormatDisasmLine(std::uint32_t address, std::span<const std::uint8_t> bytes,
                             std::string_view text, bool failure, std::span<char> out) noexcept {
    const std::size_t size = kDisasmTextColumn + text.size();
    if (bytes.empty() || bytes.size() > kMaxX86InstructionLength || size > out.size()) {
        return 0;
    }
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kDisasmTextColumn), ' ');
    out[0] = failure ? '>' : ' ';
    for (int i = 0; i < 8; ++i) {
        out[1 + static_cast<std::size_t>(i)] = kHexDigits[(address >> (28 - 4 * i)) & 0xf];
    }
    std::size_t at = 11;
    for (std::uint8_t b : bytes) {
        out[at] = kHexDigits[b >> 4];
        out[at + 1] = kHexDigits[b & 0xf];
        at += 3;
    }
    std::copy(text.begin(), text.end(),
              out.begin() + static_cast<std::ptrdiff_t>(kDisasmTextColumn));
    return size;
}

std::size_t WriteDisassembly(std::span<const std::uint8_t> code, std::uint32_t codeAddress,
                             std::uint32_t failureAddress, unsigned limit,
                             std::span<char> out) noexcept {
    const std::uint32_t failureOffset = failureAddress - codeAddress;
    if (failureAddress < codeAddress || failureOffset >= code.size()) {
        return 0;
    }
    // First pass: count the lines and find the one that holds the failure address.
    char text[kX86TextCapacity];
    std::size_t lineCount = 0;
    std::size_t failureIndex = 0;
    for (std::size_t offset = 0; offset < code.size(); ++lineCount) {
        const X86Instruction insn =
            DecodeX86(code.subspan(offset), codeAddress + static_cast<std::uint32_t>(offset),
                      std::span<char>(text, 0));
        if (failureOffset >= offset && failureOffset < offset + insn.length) {
            failureIndex = lineCount;
        }
        offset += insn.length;
    }
    const DisasmWindow window = SelectDisasmWindow(lineCount, failureIndex, limit);

    // Second pass: write the window's lines.
    Appender appender(out);
    bool firstLine = true;
    auto breakLine = [&] {
        if (!firstLine) {
            appender.Put(kCrLf);
        }
        firstLine = false;
    };
    if (window.elidedBefore) {
        breakLine();
        appender.Put(kDisasmElision);
    }
    std::size_t index = 0;
    for (std::size_t offset = 0; offset < code.size() && index < window.end; ++index) {
        const std::uint32_t address = codeAddress + static_cast<std::uint32_t>(offset);
        const X86Instruction insn = DecodeX86(code.subspan(offset), address, text);
        if (index >= window.first) {
            breakLine();
            const std::size_t written = FormatDisasmLine(address, code.subspan(offset, insn.length),
                                                         std::string_view(text, insn.textSize),
                                                         index == failureIndex, appender.Rest());
            if (written == 0) {
                appender.Overflow();
            }
            appender.Advance(written);
        }
        offset += insn.length;
    }
    if (window.elidedAfter) {
        breakLine();
        appender.Put(kDisasmElision);
    }
    return appender.Size();
}

std::string Disassembly(std::span<const std::uint8_t> code, std::uint32_t codeAddress,
                        std::uint32_t failureAddress, unsigned limit) {
    // Every line fits in kMaxDisasmLineSize plus its break; the window has at most 2 * limit + 3
    // lines, and no more than the code has bytes, plus the two "[...]" lines.
    const std::size_t lines = static_cast<std::size_t>(
        std::min<std::uint64_t>(2 * std::uint64_t{limit} + 3, code.size() + 2));
    std::string out(lines * (kMaxDisasmLineSize + 2), '\0');
    out.resize(WriteDisassembly(code, codeAddress, failureAddress, limit, out));
    return out;
}

} // namespace core
