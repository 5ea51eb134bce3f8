/*
 * Shows fleet device rows in one of two modes, chosen at construction. On a terminal, Draw redraws
 * every row in place and Changed prints nothing. Otherwise Changed prints plain port-prefixed
 * lines and Draw does nothing. Summary draws once more, then prints the closing table.
 */
#include "fleet_view.h"

#include <algorithm>

namespace {

// Builds one fixed-width row. A step longer than 40 characters becomes its first 37 plus "...",
// exactly 40, so the percent and speed columns stay aligned.
std::string Row(const DeviceRow& row, std::size_t portWidth) {
    char text[512];
    std::string step = row.step;
    if (step.size() > 40) step = step.substr(0, 37) + "...";
    std::snprintf(text, sizeof text, "%-*s  %-40s %3d%%  %7.1f KiB/s", static_cast<int>(portWidth),
                  row.port.c_str(), step.c_str(), row.Percent(), row.kibPerSecond);
    return text;
}

// Starts at 4, the width of the "port" heading, so the column never gets narrower than its title.
std::size_t PortWidth(const std::vector<DeviceRow>& rows) {
    std::size_t width = 4;
    for (const DeviceRow& row : rows) width = std::max(width, row.port.size());
    return width;
}

}  // namespace

void FleetView::Changed(std::vector<DeviceRow>& rows, std::size_t index, const std::string& line) {
    // On a terminal, the row redraw shows the change, so a plain line here would break the
    // in-place drawing.
    if (terminal_ || line.empty()) return;
    std::fprintf(out_, "%s: %s\n", rows[index].port.c_str(), line.c_str());
    std::fflush(out_);
}

void FleetView::Draw(const std::vector<DeviceRow>& rows) {
    if (!terminal_) return;
    const std::size_t width = PortWidth(rows);
    // Moves the cursor up over the rows drawn last time. Each row then starts at column 0 and
    // clears the rest of its line, so a shorter row leaves no old text behind.
    if (drawnRows_ > 0) std::fprintf(out_, "\x1b[%dA", drawnRows_);  // back to the first row
    for (const DeviceRow& row : rows) std::fprintf(out_, "\r%s\x1b[K\n", Row(row, width).c_str());
    drawnRows_ = static_cast<int>(rows.size());
    std::fflush(out_);
}

void FleetView::Summary(const std::vector<DeviceRow>& rows) {
    // Brings a terminal's rows to their final state before the table. In plain mode this does
    // nothing.
    Draw(rows);
    const int width = static_cast<int>(PortWidth(rows));
    std::fprintf(out_, "\n%-*s  %-11s  %9s  %7s  %s\n", width, "port", "outcome", "blocks", "seconds",
                 "reason");
    for (const DeviceRow& row : rows) {
        const std::string blocks = std::to_string(row.blocksSent) + "/" + std::to_string(row.blockCount);
        std::fprintf(out_, "%-*s  %-11s  %9s  %7.1f  %s\n", width, row.port.c_str(),
                     quenmar::update::OutcomeName(row.outcome), blocks.c_str(), row.seconds,
                     row.reason.c_str());
    }
    std::fflush(out_);
}
