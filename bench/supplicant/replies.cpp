/*
 * Builds the reply texts for the channel and scan result queries from the scenario's settings,
 * without keeping state between calls.
 */
#include "replies.h"

namespace standin {

std::string capability_reply(Capability capability) {
    // The order a real radio reports them in: G, A, B.
    static const std::string mode_g = "Mode[G] Channels: 1 2 3 4 5 6 7 8 9 10 11 12 13\n";
    static const std::string mode_a = "Mode[A] Channels: 36 40 44 48 149 153 157 161 165\n";
    static const std::string mode_b = "Mode[B] Channels: 1 2 3 4 5 6 7 8 9 10 11 12 13\n";
    switch (capability) {
    case Capability::dual_band:
        return mode_g + mode_a + mode_b;
    case Capability::band_2_4ghz:
        return mode_g + mode_b;
    case Capability::fail:
        return "FAIL\n";
    case Capability::empty:
        break;
    }
    return "";
}

std::string scan_results_reply(const std::vector<AccessPoint> &access_points) {
    std::string text = "bssid / frequency / signal level / flags / ssid\n";
    // The size limit leaves one byte for the terminator: a line that brings the text to 4095 bytes
    // is kept, one that brings it to 4096 ends the list. Stopping there, not skipping, keeps the
    // result an unbroken prefix of the scenario's order.
    for (const AccessPoint &ap : access_points) {
        std::string line = ap.bssid + "\t" + std::to_string(ap.frequency) + "\t" +
                           std::to_string(ap.signal) + "\t" + ap.flags + "\t" + ap.ssid + "\n";
        // Whole lines only, and room left for the terminator.
        if (text.size() + line.size() >= reply_buffer_size)
            break;
        text += line;
    }
    return text;
}

} // namespace standin
