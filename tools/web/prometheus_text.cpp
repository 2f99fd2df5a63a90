/*
 * Builds a metrics page by appending to one string: Counter and Gauge are single-sample cases of
 * Family, which writes the header lines and then a line per sample. Nothing is merged or reset, so
 * each family should be added once per object, with its samples together.
 */
#include "web/prometheus_text.h"

#include <cmath>

#include <fmt/format.h>

namespace upflow::tools {

namespace {

// The format spells these values NaN, +Inf and -Inf, unlike fmt's "nan" and "inf".
std::string Value(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    return fmt::format("{}", value);
}

// Label values escape backslash, double quote and line feed; help text
// escapes backslash and line feed.
std::string Escaped(const std::string& text, bool quote) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void MetricsText::Counter(const std::string& name, const std::string& help, double value) {
    // One sample with an empty label list, which prints without braces.
    Family(name, "counter", help, {{{}, value}});
}

void MetricsText::Gauge(const std::string& name, const std::string& help, double value) {
    Family(name, "gauge", help, {{{}, value}});
}

void MetricsText::Family(const std::string& name, const std::string& type, const std::string& help,
                         const std::vector<std::pair<Labels, double>>& samples) {
    text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, Escaped(help, false), name, type);
    for (const auto& [labels, value] : samples) {
        std::string labelText;
        for (const auto& [key, labelValue] : labels) {
            // An empty `labelText` marks the first label, which opens the brace: type=motion and
            // cam=1 give {type="motion",cam="1"}.
            labelText += fmt::format("{}{}=\"{}\"", labelText.empty() ? "{" : ",", key, Escaped(labelValue, true));
        }
        if (!labelText.empty()) {
            labelText += "}";
        }
        text_ += fmt::format("{}{} {}\n", name, labelText, Value(value));
    }
}

}  // namespace upflow::tools
