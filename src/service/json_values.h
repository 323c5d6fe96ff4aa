// Values of the operation table as JSON, for the command-line client:
// parsing command-line words into wire values and printing wire values.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "service/wire.h"

namespace companion::service {

// One command-line word for a value of `type`: strings as given, booleans
// true/false, integers in decimal, doubles, data in base64, arrays and
// dictionaries as JSON. False with a message when the word does not fit.
bool appendWordAsWire(wire::WireType type, std::string_view word, wire::Writer& out, std::string* error);

// Reads one value of `type`; nullopt when it does not match.
std::optional<nlohmann::json> readWireAsJson(wire::WireType type, wire::Reader& in);

// Reads a values array of exactly these types.
std::optional<nlohmann::json> readValuesAsJson(std::span<const wire::WireType> types,
                                               std::span<const std::uint8_t> values);

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::optional<wire::Bytes> base64Decode(std::string_view text);

}  // namespace companion::service
