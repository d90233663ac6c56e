/*
 * Implements the preferences: defaults, field-by-field equality, edits through a mask, the stored
 * JSON form, the choice of control server and the log-line forms. A table of 33 entries, one per
 * masked preference, holds each preference's name, mask flag, copy function and printer.
 * ApplyEdits and MaskedPrefs::Pretty walk this table, and MaskTable checks once, fatally on
 * mismatch, that its order matches the JSON field lists of Prefs and MaskedPrefs. The JSON form of
 * MaskedPrefs puts the preferences' keys and the flags in one flat object. WriteMembers writes it,
 * and DecodeJSON reads it back by looking each key up first among the preferences, then among the
 * flags.
 */
#include "ipn/prefs.h"

#include <array>
#include <utility>

#include "base/fmt.h"
#include "ipn/control_url.h"

namespace nyx::ipn {
namespace {

// Absent and empty count as equal; otherwise the lists are compared element by element. For
// example, nullopt against {} gives true, and nullopt against {"a"} gives false.
template <class T>
bool ListsEqual(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  const bool a_empty = !a.has_value() || a->empty();
  const bool b_empty = !b.has_value() || b->empty();
  if (a_empty || b_empty) return a_empty == b_empty;
  return *a == *b;
}

// The separator goes only between items; an empty vector gives an empty string.
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// One preference as an edit sees it: its name, its mask flag, how to copy it and print it.
struct MaskEntry {
  std::string_view name;
  // A pointer to member lets one table entry read the matching flag of any MaskedPrefs.
  bool MaskedPrefs::*flag;  // null for AutoUpdate, whose mask is a record of two flags
  void (*copy)(Prefs& dst, const Prefs& src);
  void (*print)(std::string& out, const Prefs& p);
};

// M is a pointer to a Prefs member, and the whole value is assigned, lists included.
template <auto M>
void CopyField(Prefs& dst, const Prefs& src) {
  dst.*M = src.*M;
}

// A value under one verb: texts are quoted (%q), everything else plain (%v).
template <auto M, char kVerb>
void PrintField(std::string& out, const Prefs& p) {
  // The format is built from the verb, so 'q' gives "%q" and Hostname prints quoted, while 'v'
  // leaves RouteAll plain.
  const char format[] = {'%', kVerb, '\0'};
  out += Sprintf(format, p.*M);
}

// A list; an absent one prints as an empty one.
template <auto M, char kVerb>
void PrintListField(std::string& out, const Prefs& p) {
  const auto& list = p.*M;
  if (!list.has_value()) {
    out += "[]";
    return;
  }
  const char format[] = {'%', kVerb, '\0'};
  out += Sprintf(format, *list);
}

void PrintAppConnector(std::string& out, const Prefs& p) {
  out += Sprintf("{Advertise:%v}", p.AppConnector.Advertise);
}

// Each share prints its four fields inside braces, with a space between shares. Absent or empty
// gives "[]".
void PrintDriveShares(std::string& out, const Prefs& p) {
  out.push_back('[');
  if (p.DriveShares.has_value()) {
    bool first = true;
    for (const Share& s : *p.DriveShares) {
      if (!first) out.push_back(' ');
      first = false;
      out += Sprintf("{Name:%s Path:%s As:%s BookmarkData:%v}", s.Name, s.Path, s.As,
                     s.BookmarkData);
    }
  }
  out.push_back(']');
}

// F##Set pastes the flag's name from the preference's name, and #F is the name that MaskTable
// checks against the JSON keys.
#define NYX_IPN_MASK(F, PRINT) \
  MaskEntry { #F, &MaskedPrefs::F##Set, &CopyField<&Prefs::F>, PRINT }
#define NYX_IPN_PLAIN(F) NYX_IPN_MASK(F, (&PrintField<&Prefs::F, 'v'>))
#define NYX_IPN_QUOTED(F) NYX_IPN_MASK(F, (&PrintField<&Prefs::F, 'q'>))
#define NYX_IPN_LIST(F, V) NYX_IPN_MASK(F, (&PrintListField<&Prefs::F, V>))

// In the order of the Prefs fields and of the mask flags (checked by MaskTable).
const std::array<MaskEntry, 33> kMaskEntries = {{
    NYX_IPN_QUOTED(ControlURL),
    NYX_IPN_PLAIN(RouteAll),
    NYX_IPN_QUOTED(ExitNodeID),
    NYX_IPN_PLAIN(ExitNodeIP),
    NYX_IPN_QUOTED(AutoExitNode),
    NYX_IPN_QUOTED(InternalExitNodePrior),
    NYX_IPN_PLAIN(ExitNodeAllowLANAccess),
    NYX_IPN_PLAIN(CorpDNS),
    NYX_IPN_PLAIN(RunSSH),
    NYX_IPN_PLAIN(RunWebClient),
    NYX_IPN_PLAIN(WantRunning),
    NYX_IPN_PLAIN(LoggedOut),
    NYX_IPN_PLAIN(ShieldsUp),
    NYX_IPN_LIST(AdvertiseTags, 'q'),
    NYX_IPN_QUOTED(Hostname),
    NYX_IPN_PLAIN(NotepadURLs),
    NYX_IPN_PLAIN(ForceDaemon),
    NYX_IPN_PLAIN(Egg),
    NYX_IPN_LIST(AdvertiseRoutes, 'v'),
    NYX_IPN_LIST(AdvertiseServices, 'q'),
    NYX_IPN_QUOTED(Sync),
    NYX_IPN_PLAIN(NoSNAT),
    NYX_IPN_QUOTED(NoStatefulFiltering),
    NYX_IPN_PLAIN(NetfilterMode),
    NYX_IPN_QUOTED(OperatorUser),
    NYX_IPN_QUOTED(ProfileName),
    MaskEntry{"AutoUpdate", nullptr, nullptr, nullptr},
    NYX_IPN_MASK(AppConnector, &PrintAppConnector),
    NYX_IPN_PLAIN(PostureChecking),
    NYX_IPN_QUOTED(NetfilterKind),
    NYX_IPN_MASK(DriveShares, &PrintDriveShares),
    NYX_IPN_PLAIN(RelayServerPort),
    NYX_IPN_LIST(RelayServerStaticEndpoints, 'v'),
}};

#undef NYX_IPN_LIST
#undef NYX_IPN_QUOTED
#undef NYX_IPN_PLAIN
#undef NYX_IPN_MASK

// The table, after checking once that its i-th entry is the i-th preference and the i-th mask
// flag (the JSON field lists hold both orders).
const std::array<MaskEntry, 33>& MaskTable() {
  // A function-local static runs the check once, on the first call, before any edit or printer
  // walks the table.
  static const bool checked = [] {
    const auto& prefs = NyxJsonRecordInfo(static_cast<const Prefs*>(nullptr)).fields();
    const auto& masks = NyxJsonRecordInfo(static_cast<const MaskedPrefs*>(nullptr)).fields();
    // Prefs has two more fields than the table: AllowSingleHosts and Persist, which have no flag.
    // The index check below requires them to be the last two.
    if (masks.size() != kMaskEntries.size() || prefs.size() != kMaskEntries.size() + 2) {
      Fatal("ipn: MaskedPrefs and Prefs fields do not match");
    }
    for (size_t i = 0; i < kMaskEntries.size(); ++i) {
      const std::string_view name = kMaskEntries[i].name;
      // Entry i must match preference key i, and flag key i must be that name plus "Set". For
      // example, entry 26, "AutoUpdate", needs the flag key "AutoUpdateSet".
      if (prefs[i].key != name || masks[i].key != std::string(name) + "Set") {
        Fatal(Sprintf("ipn: mask field %d is %q, preference %q, table %q", i, masks[i].key,
                      prefs[i].key, name));
      }
    }
    return true;
  }();
  (void)checked;
  return kMaskEntries;
}

// Writes the key and value of each field, skipping fields whose omitted test holds. It neither
// opens nor closes an object, so two records can share one.
void WriteMembers(JsonWriter& w, const json_detail::RecordInfo& info, const void* record) {
  for (const json_detail::FieldInfo& f : info.fields()) {
    if (f.omitted != nullptr && f.omitted(record)) continue;
    w.Key(f.key);
    f.encode(w, record);
  }
}

}  // namespace

Prefs NewPrefs() {
  Prefs p;
  p.RouteAll = true;
  p.CorpDNS = true;
  p.WantRunning = false;
  p.NetfilterMode = preftype::NetfilterOn;
  p.NoStatefulFiltering = opt::Bool::True();
  p.AutoUpdate.Check = true;
  p.AutoUpdate.Apply = opt::Bool::Unset();
  return p;
}

// Each field is listed by hand, so a new preference must be added here as well; MaskTable's check
// does not cover this list.
bool Prefs::Equals(const Prefs& o) const {
  return ControlURL == o.ControlURL && RouteAll == o.RouteAll && ExitNodeID == o.ExitNodeID &&
         ExitNodeIP == o.ExitNodeIP && AutoExitNode == o.AutoExitNode &&
         InternalExitNodePrior == o.InternalExitNodePrior &&
         ExitNodeAllowLANAccess == o.ExitNodeAllowLANAccess && CorpDNS == o.CorpDNS &&
         RunSSH == o.RunSSH && RunWebClient == o.RunWebClient && WantRunning == o.WantRunning &&
         LoggedOut == o.LoggedOut && ShieldsUp == o.ShieldsUp &&
         ListsEqual(AdvertiseTags, o.AdvertiseTags) && Hostname == o.Hostname &&
         NotepadURLs == o.NotepadURLs && ForceDaemon == o.ForceDaemon && Egg == o.Egg &&
         ListsEqual(AdvertiseRoutes, o.AdvertiseRoutes) &&
         ListsEqual(AdvertiseServices, o.AdvertiseServices) && Sync.Get() == o.Sync.Get() &&
         NoSNAT == o.NoSNAT && NoStatefulFiltering.Get() == o.NoStatefulFiltering.Get() &&
         NetfilterMode == o.NetfilterMode && OperatorUser == o.OperatorUser &&
         ProfileName == o.ProfileName && AutoUpdate.Equals(o.AutoUpdate) &&
         AppConnector == o.AppConnector && PostureChecking == o.PostureChecking &&
         NetfilterKind == o.NetfilterKind && ListsEqual(DriveShares, o.DriveShares) &&
         RelayServerPort == o.RelayServerPort &&
         ListsEqual(RelayServerStaticEndpoints, o.RelayServerStaticEndpoints) &&
         persist::Equals(Persist, o.Persist);
}

bool Equals(const Prefs* a, const Prefs* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equals(*b);
}

void Prefs::ApplyEdits(const MaskedPrefs& edit) {
  for (const MaskEntry& e : MaskTable()) {
    // Only the AutoUpdate entry has a null flag. Its two sub-flags are tested separately, so an
    // edit can change Check without touching Apply.
    if (e.flag == nullptr) {
      if (edit.AutoUpdateSet.CheckSet) AutoUpdate.Check = edit.Prefs.AutoUpdate.Check;
      if (edit.AutoUpdateSet.ApplySet) AutoUpdate.Apply = edit.Prefs.AutoUpdate.Apply;
      continue;
    }
    // The flag is read through the member pointer, and e.copy copies that one field from
    // edit.Prefs. Every unflagged preference keeps its value.
    if (edit.*(e.flag)) e.copy(*this, edit.Prefs);
  }
}

void ApplyEdits(Prefs* p, const MaskedPrefs& edit) {
  if (p == nullptr) Fatal("can't edit nil Prefs");
  p->ApplyEdits(edit);
}

std::string Prefs::ToBytes() const {
  // The JSON uses no prefix and one tab per level. An encode error is fatal rather than returned.
  Result<std::string> out = JsonEncodeIndent(*this, "", "\t");
  if (!out.ok()) Fatal(Sprintf("Prefs marshal: %v\n", out.error()));
  return *std::move(out);
}

Error PrefsFromBytes(std::string_view b, Prefs& base) {
  if (b.empty()) return {};
  // Decoding into a copy means a failure partway leaves base unchanged, while keys missing from b
  // keep base's values. For example, {"RouteAll":false} over NewPrefs() gives RouteAll false with
  // CorpDNS still true.
  Prefs p = base;
  if (Error err = JsonDecode(b, p)) return err;
  base = std::move(p);
  return {};
}

std::string Prefs::ControlURLOrDefault(const PolicyLookup& policy) const {
  std::string url = ControlURL;
  // A null policy function is skipped. A set LoginURL overrides ControlURL even when ControlURL is
  // non-empty.
  if (policy) {
    if (std::optional<std::string> v = policy("LoginURL")) url = std::move(*v);
  }
  // Both names of the built-in server, and the empty string, all return kDefaultControlURL.
  if (url.empty() || IsDefaultControlURL(url)) return std::string(kDefaultControlURL);
  return url;
}

std::string Prefs::Pretty() const {
  std::string s = "Prefs{";
  s += Sprintf("ra=%v ", RouteAll);
  s += Sprintf("dns=%v want=%v ", CorpDNS, WantRunning);
  if (RunSSH) s += "ssh=true ";
  if (RunWebClient) s += "webclient=true ";
  if (LoggedOut) s += "loggedout=true ";
  if (Sync.EqualBool(false)) s += "sync=false ";
  if (ForceDaemon) s += "server=true ";
  if (NotepadURLs) s += "notepad=true ";
  if (ShieldsUp) s += "shields=true ";
  // ExitNodeIP is printed instead of ExitNodeID when both are set. lan is printed only together
  // with an exit node.
  if (ExitNodeIP.IsValid()) {
    s += Sprintf("exit=%v lan=%v ", ExitNodeIP, ExitNodeAllowLANAccess);
  } else if (!ExitNodeID.empty()) {
    s += Sprintf("exit=%v lan=%v ", ExitNodeID, ExitNodeAllowLANAccess);
  }
  if (!AutoExitNode.empty()) s += Sprintf("auto=%v ", AutoExitNode);
  const bool routes = AdvertiseRoutes.has_value() && !AdvertiseRoutes->empty();
  if (routes) s += Sprintf("routes=%v ", *AdvertiseRoutes);
  // snat and statefulFiltering appear whenever routes are advertised, and otherwise only when they
  // differ from the default. NewPrefs has no routes and NoStatefulFiltering true, so it prints
  // statefulFiltering=false and no snat.
  if (routes || NoSNAT) s += Sprintf("snat=%v ", !NoSNAT);
  const bool no_stateful = NoStatefulFiltering.EqualBool(true);
  if (routes || no_stateful) s += Sprintf("statefulFiltering=%v ", !no_stateful);
  if (AdvertiseTags.has_value() && !AdvertiseTags->empty()) {
    s += "tags=" + Join(*AdvertiseTags, ",") + " ";
  }
  if (AdvertiseServices.has_value() && !AdvertiseServices->empty()) {
    s += "services=" + Join(*AdvertiseServices, ",") + " ";
  }
  // Only the main URL is left out; the synonym is still printed.
  if (!ControlURL.empty() && ControlURL != kDefaultControlURL) {
    s += Sprintf("url=%q ", ControlURL);
  }
  if (!Hostname.empty()) s += Sprintf("host=%q ", Hostname);
  if (!OperatorUser.empty()) s += Sprintf("op=%q ", OperatorUser);
  if (!NetfilterKind.empty()) s += "netfilterKind=" + NetfilterKind + " ";
  // Apply true wins over Check. Apply unset or false with Check true prints update=check, and
  // anything else prints update=off.
  if (AutoUpdate.Apply.EqualBool(true)) {
    s += "update=on ";
  } else if (AutoUpdate.Check) {
    s += "update=check ";
  } else {
    s += "update=off ";
  }
  if (AppConnector.Advertise) s += "appconnector=advertise ";
  if (RelayServerPort.has_value()) s += Sprintf("relayServerPort=%d ", *RelayServerPort);
  if (RelayServerStaticEndpoints.has_value() && !RelayServerStaticEndpoints->empty()) {
    s += Sprintf("relayServerStaticEndpoints=%v ", *RelayServerStaticEndpoints);
  }
  // Persist comes last, with no space before the closing brace.
  s += Persist.has_value() ? Persist->Pretty() : std::string("Persist=nil");
  s += "}";
  return s;
}

std::string MaskedPrefs::Pretty() const {
  std::string s = "MaskedPrefs{";
  bool first = true;
  for (const MaskEntry& e : MaskTable()) {
    if (e.flag == nullptr) {
      // The AutoUpdate item appears only when a sub-flag is set, and it prints just the set ones.
      // For example, ApplySet alone gives AutoUpdate={Apply=...}.
      if (AutoUpdateSet.IsZero()) continue;
      if (!first) s.push_back(' ');
      first = false;
      s += "AutoUpdate={";
      if (AutoUpdateSet.CheckSet) s += Sprintf("Check=%v", Prefs.AutoUpdate.Check);
      if (AutoUpdateSet.ApplySet) {
        if (AutoUpdateSet.CheckSet) s.push_back(' ');
        s += Sprintf("Apply=%v", Prefs.AutoUpdate.Apply);
      }
      s += "}";
      continue;
    }
    if (!(this->*(e.flag))) continue;
    if (!first) s.push_back(' ');
    first = false;
    s.append(e.name);
    s.push_back('=');
    // The printer appends the value directly to s, right after "name=".
    e.print(s, Prefs);
  }
  s += "}";
  return s;
}

std::string Pretty(const MaskedPrefs* m) {
  if (m == nullptr) return "MaskedPrefs{<nil>}";
  return m->Pretty();
}

Error MaskedPrefs::MarshalJSON(JsonWriter& w) const {
  w.BeginObject();
  // The preference keys come first, then the flags, in one object. Each record's own omit rules
  // apply, so ForceDaemon false is left out while RouteAll is always written.
  WriteMembers(w, NyxJsonRecordInfo(static_cast<const ipn::Prefs*>(nullptr)), &Prefs);
  WriteMembers(w, NyxJsonRecordInfo(static_cast<const MaskedPrefs*>(nullptr)), this);
  w.EndObject();
  return {};
}

void MaskedPrefs::DecodeJSON(JsonReader& r) {
  const JsonKind kind = r.Peek();
  // A null leaves the edit as it was.
  if (kind == JsonKind::kNull) {
    r.ReadNull();
    return;
  }
  // A value of the wrong kind reports a mismatch, unless Peek returned kInvalid. In both cases
  // nothing is decoded.
  if (kind != JsonKind::kObject) {
    if (kind != JsonKind::kInvalid) r.Mismatch(&json_detail::JsonTypeName<MaskedPrefs>);
    return;
  }
  const auto& prefs_info = NyxJsonRecordInfo(static_cast<const ipn::Prefs*>(nullptr));
  const auto& mask_info = NyxJsonRecordInfo(static_cast<const MaskedPrefs*>(nullptr));
  r.BeginObject();
  JsonReader::Seq seq;
  std::string_view key;
  while (r.NextMember(seq, key)) {
    // No key can name both: every flag ends in "Set" and no preference does.
    const json_detail::RecordInfo* info = &prefs_info;
    void* record = &Prefs;
    // Preferences are tried first, then flags. A key that matches neither is skipped, so unknown
    // keys do not fail the decode.
    const json_detail::FieldInfo* f = prefs_info.Find(key, 0);
    if (f == nullptr) {
      info = &mask_info;
      record = this;
      f = mask_info.Find(key, 0);
    }
    if (f == nullptr) {
      r.SkipValue();
      continue;
    }
    // Each field's decode is bracketed by PushField and PopField, using the owning record's name
    // and the key.
    r.PushField(info->name(), f->key);
    f->decode(r, record);
    r.PopField();
  }
}

}  // namespace nyx::ipn
