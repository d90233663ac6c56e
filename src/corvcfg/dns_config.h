#pragma once
// DNS configuration as the coordination server sends it (applied by the DNS manager and the
// built-in resolver), and the upstream resolver record.
//
// Copying a record is a deep copy (Clone returns one); == compares every field.

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/netip.h"

namespace nyx::corvcfg {

// An upstream DNS resolver.
struct Resolver {
  // An address, an address:port, or a DNS-over-HTTPS URL.
  std::string Addr;
  // Addresses for the host name in Addr (DNS-over-HTTPS), so it needs no lookup.
  std::vector<::nyx::Addr> BootstrapResolution;
  // Keep using this resolver while an exit node is in use.
  bool UseWithExitNode = false;

  Resolver Clone() const { return *this; }

  friend bool operator==(const Resolver&, const Resolver&) = default;
};
NYX_JSON_FIELDS(Resolver, (Addr, omitempty), (BootstrapResolution, omitempty),
                (UseWithExitNode, omitempty));

// An extra record the node's resolver answers.
struct DNSRecord {
  std::string Name;  // fully qualified name
  std::string Type;  // record type ("A", "AAAA"; empty means by the value's family)
  std::string Value;

  friend bool operator==(const DNSRecord&, const DNSRecord&) = default;
};
NYX_JSON_FIELDS(DNSRecord, (Name), (Type, omitzero), (Value));

// The DNS configuration of the mesh network.
struct DNSConfig {
  std::vector<Resolver> Resolvers;  // default upstream resolvers
  // DNS suffix to its resolvers; an empty (or null) list marks a suffix answered locally.
  std::map<std::string, std::vector<Resolver>> Routes;
  std::vector<Resolver> FallbackResolvers;
  std::vector<std::string> Domains;  // search domains
  bool Proxied = false;              // the built-in resolver serves the mesh's names
  std::vector<Addr> Nameservers;     // legacy plain resolver addresses
  std::vector<std::string> CertDomains;
  std::vector<DNSRecord> ExtraRecords;
  // Suffixes not to forward when this node serves as exit-node resolver.
  std::vector<std::string> ExitNodeFilteredSet;
  std::string TempCorpIssue13969;  // carried only

  DNSConfig Clone() const { return *this; }

  friend bool operator==(const DNSConfig&, const DNSConfig&) = default;
};
NYX_JSON_FIELDS(DNSConfig, (Resolvers, omitempty), (Routes, omitempty),
                (FallbackResolvers, omitempty), (Domains, omitempty), (Proxied, omitzero),
                (Nameservers, omitempty), (CertDomains, omitempty), (ExtraRecords, omitempty),
                (ExitNodeFilteredSet, omitempty), (TempCorpIssue13969, omitzero));

}  // namespace nyx::corvcfg
