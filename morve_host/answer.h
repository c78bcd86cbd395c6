// One answer of the plug-in, decoded as the PC tool reads it: the frames and
// the access points the data carries. What it means is the verdict's to say.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "record/model.h"

namespace morve_host {

using Bytes = std::vector<unsigned char>;

// Both frame delimiters; the module writes the closing one, the host the
// opening one too.
constexpr unsigned char frame_delimiter = 0x7E;

// An access point as far as an answer describes it.
using rec::AccessPoint;

// How far an answer could be read; `detail` says why when it could not.
enum class Reading {
    read,        // well formed: header, result byte and data decoded
    no_entry,    // no registered entry serves the command; no handler ran
    no_response, // a frame handler returned no length
    beyond_buffer,
    too_short,    // fewer bytes than a frame
    mismatch,     // delimiter, seq_num or type not the request's
    bad_length,   // the header's len does not match the returned length
    no_delimiter, // no closing delimiter
    bad_data,     // data that is not whole records or rows of text
    bad_at_length // the AT handler's returned length is not its text's
};

struct Answer {
    enum class Kind { frame, at } kind = Kind::frame;
    std::string command; // as given
    Reading reading = Reading::no_entry;
    std::string detail; // why it could not be read
    int returned = -1;  // the handler's result

    // Frames.
    Bytes request;
    Bytes response; // the returned length of it, when that fits the buffer
    std::optional<uint32_t> seq;
    std::optional<int> result; // the result byte
    std::optional<int> len;    // the response header's len
    size_t data_bytes = 0;

    // AT commands: the request text and the response text.
    std::string at_request;
    std::string at_response;

    std::vector<std::string> rows; // type-8 text, one row per line
    std::vector<AccessPoint> aps;
};

// A request frame: delimiter, header (len 9: the header and the command byte),
// command byte, delimiter.
Bytes build_request(uint32_t seq, unsigned char type, unsigned char subtype, unsigned char command);

// Decodes `returned` bytes of `response` (of `capacity` bytes) against the
// request: framing, header, result byte, and the data by the request's
// command byte (records of show types 3, 5 and 6, text of type 8).
void decode_frame(Answer &a, const Bytes &response, size_t capacity);

// Decodes the AT handler's text from a buffer of `capacity` bytes.
void decode_at(Answer &a, const char *rsp, size_t capacity);

// Splits type-8 text into rows and access points ("ssid freq signal bssid").
void decode_text(Answer &a, const std::string &text);

std::string hex(const Bytes &bytes);

// Four bytes, least significant first.
uint32_t le32(const unsigned char *p);

} // namespace morve_host
