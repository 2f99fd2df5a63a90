// Metrics in Prometheus' text exposition format: a HELP and a TYPE line per
// family, then its samples. Names follow the format's conventions (base units,
// counters ending in _total); the caller chooses them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace upflow::tools {

class MetricsText {
public:
    using Labels = std::vector<std::pair<std::string, std::string>>;
    void Counter(const std::string& name, const std::string& help, double value);
    void Gauge(const std::string& name, const std::string& help, double value);
    // A family whose samples differ by their labels (e.g. events by type).
    void Family(const std::string& name, const std::string& type, const std::string& help,
                const std::vector<std::pair<Labels, double>>& samples);
    const std::string& text() const { return text_; }
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

private:
    std::string text_;
};

}  // namespace upflow::tools
