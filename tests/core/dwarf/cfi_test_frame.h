// .eh_frame sections built entry by entry and a stack of words, for the call-frame reader's
// and the stack walk's tests.
#pragma once

#include "tests/core/image/pe_test_image.h"

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace test_cfi {

using test_pe::Bytes;
using test_pe::Put;
using test_pe::PutSleb;
using test_pe::PutString;
using test_pe::PutUleb;

constexpr std::uint32_t kSection = 0x46f000; // the section's address

// Pointer encodings.
constexpr std::uint8_t kAbsptr = 0x00;
constexpr std::uint8_t kPcrelSdata4 = 0x1b;

// An .eh_frame built entry by entry, as GCC lays it out.
class EhFrame {
public:
    // A CIE with GCC's initial rules for i386 (CFA esp+4, return address at CFA-4) unless
    // `initial` is given; returns its offset.
    std::size_t Cie(std::string_view augmentation, const Bytes& augmentationData,
                    const Bytes& initial = {0x0c, 4, 4, 0x88, 1}, std::uint8_t version = 1,
                    std::uint64_t returnColumn = 8) {
        const std::size_t offset = bytes_.size();
        augmented_[offset] = augmentation.starts_with('z');
        Bytes body;
        Put(body, 0, 4); // CIE id
        body.push_back(version);
        PutString(body, augmentation);
        PutUleb(body, 1);  // code alignment
        PutSleb(body, -4); // data alignment
        if (version == 1) {
            body.push_back(static_cast<std::uint8_t>(returnColumn));
        } else {
            PutUleb(body, returnColumn);
        }
        if (!augmentation.empty()) {
            PutUleb(body, augmentationData.size());
            body.insert(body.end(), augmentationData.begin(), augmentationData.end());
        }
        body.insert(body.end(), initial.begin(), initial.end());
        Append(body);
        return offset;
    }

    // An FDE of `cie` for [start, start + size), its addresses in `encoding`; with a 'z'
    // augmentation it carries `augmentationData` (none by default).
    std::size_t Fde(std::size_t cie, std::uint32_t start, std::uint32_t size, const Bytes& program,
                    std::uint8_t encoding = kPcrelSdata4, const Bytes* augmentationData = nullptr) {
        const std::size_t offset = bytes_.size();
        Bytes body;
        Put(body, offset + 4 - cie, 4);
        const std::uint32_t field = kSection + static_cast<std::uint32_t>(offset + 8);
        switch (encoding & 0x0f) {
        case 0x01: // uleb128
            PutUleb(body, start);
            PutUleb(body, size);
            break;
        case 0x09: // sleb128
            PutSleb(body, encoding & 0x10 ? std::int64_t{start} - field : std::int64_t{start});
            PutSleb(body, size);
            break;
        default:
            Put(body, encoding & 0x10 ? start - field : start, 4);
            Put(body, size, 4);
            break;
        }
        if (augmented_[cie]) {
            PutUleb(body, augmentationData != nullptr ? augmentationData->size() : 0);
        }
        if (augmentationData != nullptr) {
            body.insert(body.end(), augmentationData->begin(), augmentationData->end());
        }
        body.insert(body.end(), program.begin(), program.end());
        Append(body);
        return offset;
    }

    void Terminator() { Put(bytes_, 0, 4); }
    const Bytes& Data() const { return bytes_; }
    Bytes& Data() { return bytes_; }

private:
    void Append(const Bytes& body) {
        Put(bytes_, body.size(), 4);
        bytes_.insert(bytes_.end(), body.begin(), body.end());
    }

    Bytes bytes_;
    std::map<std::size_t, bool> augmented_; // by CIE
};

// A stack in a map of words, for the unwinder's reads.
struct Memory {
    std::map<std::uint32_t, std::uint32_t> words;
    std::vector<std::uint32_t> reads; // every address asked for

    static bool Read(void* context, std::uint32_t address, std::uint32_t& value) {
        auto* memory = static_cast<Memory*>(context);
        memory->reads.push_back(address);
        const auto& words = memory->words;
        const auto it = words.find(address);
        if (it == words.end()) {
            return false;
        }
        value = it->second;
        return true;
    }
};

} // namespace test_cfi
