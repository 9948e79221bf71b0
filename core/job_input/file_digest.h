#pragma once
// The digest that identifies a report's content, and the lowercase hexadecimal form of bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace qen::job_input {

// Two lowercase hexadecimal digits per byte, most significant nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
void hex_lower_into(std::span<const std::uint8_t> bytes, std::string& out);

// The SHA-256 of the whole file as 64 lowercase hexadecimal digits, read 65,536 bytes at a time. An
// empty file has the digest of no bytes. Blocking: run it on the blocking pool.
std::expected<std::string, std::error_code> hash_file_sha256(const std::filesystem::path& path);

}  // namespace qen::job_input
