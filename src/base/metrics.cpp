/*
 * Keeps a registry of named counters, gauges and single-label families of them, and reads them
 * back as a sorted sample list or as Prometheus text. Register validates names and, under the
 * registry lock, returns the existing entry when its kind and label match or builds a new Entry
 * that owns the one metric object its kind needs; the New* methods pick that object out. Snapshot
 * and PrometheusText walk entries in name order through Entry::ForEachSample, which takes each
 * family's own lock inside the registry lock.
 */
#include "base/metrics.h"

#include "base/error.h"
#include "base/fmt.h"

namespace nyx::metrics {

namespace {

// The family kinds come last, so `kind >= kCounterFamilyKind` is the test for a family throughout
// this file.
enum Kind { kCounterKind, kGaugeKind, kCounterFamilyKind, kGaugeFamilyKind };

const char* KindName(int kind) {
  switch (kind) {
    case kCounterKind:
      return "counter";
    case kGaugeKind:
      return "gauge";
    case kCounterFamilyKind:
      return "counter family";
    // Any value past kCounterFamilyKind is taken as a gauge family, as in the default branches of
    // Entry and Register.
    default:
      return "gauge family";
  }
}

// Accepts [a-zA-Z_][a-zA-Z0-9_]*: digits only after the first character, so "" and "9lives" fail
// while "x_total" passes.
bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A label value in the exposition format: backslash, double quote and line feed escaped.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  for (char c : v) {
    // Example: a"b becomes a\"b, and a\b becomes a\\b.
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view v) {
  // Unlike EscapeLabel, double quotes are left as they are.
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Only the pointer matching kind is set by Register; label stays empty for plain counters and
// gauges.
struct Registry::Entry {
  int kind;
  std::string label;
  std::string help;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<CounterFamily> counters;
  std::unique_ptr<GaugeFamily> gauges;

  Type type() const {
    return kind == kCounterKind || kind == kCounterFamilyKind ? Type::kCounter : Type::kGauge;
  }

  // Calls f(label value or "", value) for each sample of the entry, sorted by label value.
  template <class F>
  void ForEachSample(F&& f) const {
    // Holds the family's own lock while walking its members so a concurrent With cannot change the
    // map mid-walk; callers already hold the registry lock, which fixes the order registry lock,
    // then family lock.
    auto members = [&](const auto& family) {
      MutexLock lock(family.mu_);
      // members_ is a std::map, so samples come out in label-value order.
      for (const auto& [value, m] : family.members_) f(std::string_view(value), m->Value());
    };
    switch (kind) {
      case kCounterKind:
        // A plain metric yields one sample with an empty label value; callers add braces only for
        // families, so that value is never printed.
        f(std::string_view(), counter->Value());
        break;
      case kGaugeKind:
        f(std::string_view(), gauge->Value());
        break;
      case kCounterFamilyKind:
        members(*counters);
        break;
      default:
        members(*gauges);
    }
  }
};

Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Entry& Registry::Register(std::string_view name, int kind, std::string_view label,
                                    std::string_view help) {
  // Checks run before the lock and Fatal ends the process, so a bad name never reaches the map.
  if (!ValidName(name)) Fatal(Sprintf("metrics: invalid metric name %q", name));
  // Only families carry a label name to check; plain kinds pass {}.
  if (kind >= kCounterFamilyKind && !ValidName(label)) {
    Fatal(Sprintf("metrics: invalid label name %q for %q", label, name));
  }
  MutexLock lock(mu_);
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    Entry& e = *it->second;
    // A repeat must match both kind and label name; help is not compared, so the first
    // registration's help text is kept.
    if (e.kind != kind || e.label != label) {
      // Example: counter x_total registered again as a gauge reads "x_total" registered as a
      // counter and again as a gauge; families add " of " and the label name.
      Fatal(Sprintf("metrics: %q registered as a %s%s and again as a %s%s", name,
                    KindName(e.kind), e.label.empty() ? "" : " of " + e.label, KindName(kind),
                    label.empty() ? std::string() : " of " + std::string(label)));
    }
    return e;
  }
  auto e = std::make_unique<Entry>();
  e->kind = kind;
  e->label = std::string(label);
  e->help = std::string(help);
  switch (kind) {
    case kCounterKind:
      e->counter = std::make_unique<Counter>();
      break;
    case kGaugeKind:
      e->gauge = std::make_unique<Gauge>();
      break;
    case kCounterFamilyKind:
      e->counters = std::make_unique<CounterFamily>();
      break;
    default:
      e->gauges = std::make_unique<GaugeFamily>();
  }
  // The find above ran under this same lock, so emplace inserts; the metric sits behind
  // unique_ptr, so references handed out stay valid as entries grow.
  return *entries_.emplace(std::string(name), std::move(e)).first->second;
}

Counter& Registry::NewCounter(std::string_view name, std::string_view help) {
  // Register has checked the kind, so counter is the pointer that was set.
  return *Register(name, kCounterKind, {}, help).counter;
}

Gauge& Registry::NewGauge(std::string_view name, std::string_view help) {
  return *Register(name, kGaugeKind, {}, help).gauge;
}

CounterFamily& Registry::NewCounterFamily(std::string_view name, std::string_view label,
                                          std::string_view help) {
  return *Register(name, kCounterFamilyKind, label, help).counters;
}

GaugeFamily& Registry::NewGaugeFamily(std::string_view name, std::string_view label,
                                      std::string_view help) {
  return *Register(name, kGaugeFamilyKind, label, help).gauges;
}

std::vector<Sample> Registry::Snapshot() const {
  std::vector<Sample> out;
  MutexLock lock(mu_);
  for (const auto& entry : entries_) {
    const std::string& name = entry.first;
    const Entry& e = *entry.second;
    e.ForEachSample([&](std::string_view label_value, int64_t v) {
      std::string full = name;
      // Family members become name{label="value"}, for example drops{reason="acl"}; plain metrics
      // keep the bare name.
      if (e.kind >= kCounterFamilyKind) {
        full += "{" + e.label + "=\"" + EscapeLabel(label_value) + "\"}";
      }
      out.push_back({std::move(full), e.type(), v});
    });
  }
  return out;
}

std::string Registry::PrometheusText() const {
  std::string out;
  MutexLock lock(mu_);
  for (const auto& entry : entries_) {
    const std::string& name = entry.first;
    const Entry& e = *entry.second;
    // HELP only when help text was given; TYPE always, then one line per sample.
    if (!e.help.empty()) out += "# HELP " + name + " " + EscapeHelp(e.help) + "\n";
    out += "# TYPE " + name + (e.type() == Type::kCounter ? " counter\n" : " gauge\n");
    e.ForEachSample([&](std::string_view label_value, int64_t v) {
      out += name;
      if (e.kind >= kCounterFamilyKind) {
        out += "{" + e.label + "=\"" + EscapeLabel(label_value) + "\"}";
      }
      // std::to_string prints negative values with a sign, so a gauge set to -1 prints -1.
      out += " " + std::to_string(v) + "\n";
    });
  }
  return out;
}

Registry& Default() {
  static Registry* r = new Registry;  // never destroyed: metrics may be bumped during exit
  return *r;
}

}  // namespace nyx::metrics
