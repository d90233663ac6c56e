// Decoding and re-encoding a large network map: one MapResponse with 10,000 peers (two
// addresses each, allowed prefixes, endpoints, Hostinfo with services and NetInfo, capability
// maps), a DERP map, packet filter rules and a DNS configuration, about 14 MB of JSON.
//
//   BM_TokenizeMapResponse  the JSON reader alone (validate and skip): the ceiling for decoding
//   BM_DecodeMapResponse    JSON into the records; also reports the records' heap bytes
//                           (counted by the replaced operator new below) against the JSON size
//   BM_EncodeMapResponse    the records back to JSON
//   BM_DecodeMapResponseWarmHeap  decoding as above with the allocator keeping freed memory
//                           (no page faults): the decoder's own speed
//
// Bytes per second are over the JSON's size in every case.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <string_view>

#include "base/json.h"
#include "corvcfg/map.h"

// Heap accounting for BM_DecodedRecordsMemory: the bytes in use, by malloc_usable_size (what
// the allocator really hands out, so rounding counts). Off while the timed benchmarks run.
namespace {
bool g_counting = false;  // the benchmarks run on one thread
int64_t g_heap_bytes = 0;
int64_t g_heap_blocks = 0;

void* CountedAlloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (g_counting) {
    g_heap_bytes += static_cast<int64_t>(malloc_usable_size(p));
    ++g_heap_blocks;
  }
  return p;
}
void CountedFree(void* p) {
  if (p == nullptr) return;
  if (g_counting) {
    g_heap_bytes -= static_cast<int64_t>(malloc_usable_size(p));
    --g_heap_blocks;
  }
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace nyx {
namespace {

using corvcfg::MapResponse;

constexpr int kPeers = 10'000;

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  uint64_t U(uint64_t n) { return rng_() % n; }
  void Hex(std::string& out, size_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes; ++i) {
      const uint64_t b = rng_();
      out += kDigits[b & 15];
      out += kDigits[(b >> 4) & 15];
    }
  }
  void Key(std::string& out, std::string_view prefix) {
    out += '"';
    out += prefix;
    Hex(out, 32);
    out += '"';
  }
  void Time(std::string& out) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"20%02d-%02d-%02dT%02d:%02d:%02d%s\"", 24 + static_cast<int>(U(3)),
                  1 + static_cast<int>(U(12)), 1 + static_cast<int>(U(28)), static_cast<int>(U(24)),
                  static_cast<int>(U(60)), static_cast<int>(U(60)),
                  U(2) == 0 ? "Z" : ".123456789Z");
    out += buf;
  }
  void Printf(std::string& out, const char* fmt, auto... args) {
    char buf[256];
    const int n = std::snprintf(buf, sizeof buf, fmt, args...);
    out.append(buf, static_cast<size_t>(n));
  }

 private:
  std::mt19937_64 rng_;
};

constexpr std::string_view kCapPrefix = "https://corvane.example/cap/";

void AppendHostinfo(Gen& g, std::string& out, int i) {
  const bool windows = g.U(3) != 0;
  out += R"({"IPNVersion":"1.84.3-t0123abcd-gdeadbeef")";
  out += windows ? R"(,"OS":"windows","OSVersion":"10.0.22631.4037")"
                 : R"(,"OS":"linux","OSVersion":"Debian 12.7 (bookworm); kernel=6.1.0-25-amd64")";
  if (!windows) out += R"(,"Distro":"debian","DistroVersion":"12.7","DistroCodeName":"bookworm")";
  g.Printf(out, R"(,"Hostname":"%s-%05d")", windows ? "DESKTOP" : "srv", i);
  out += R"(,"GoArch":"amd64")";
  if (i % 10 == 0) g.Printf(out, R"(,"RoutableIPs":["192.168.%d.0/24","10.%d.0.0/16"])", i % 250, i % 200);
  if (i % 7 == 0) out += R"(,"RequestTags":["tag:server","tag:prod"])";
  g.Printf(out, R"(,"Services":[{"Proto":"peerapi4","Port":%d},{"Proto":"peerapi6","Port":%d})",
           40000 + i % 20000, 40000 + i % 20000);
  if (i % 3 == 0) out += R"(,{"Proto":"peerapi-dns-proxy","Port":1})";
  if (!windows) out += R"(,{"Proto":"tcp","Port":22,"Description":"sshd"})";
  out += "]";
  g.Printf(out,
           R"(,"NetInfo":{"MappingVariesByDestIP":%s,"WorkingIPv6":%s,"OSHasIPv6":true,)"
           R"("WorkingUDP":true,"PreferredDERP":%d,"DERPLatency":{)",
           g.U(4) == 0 ? "true" : "false", g.U(2) == 0 ? "true" : "false", 1 + static_cast<int>(g.U(12)));
  for (int r = 1; r <= 2; ++r) {
    if (r > 1) out += ',';
    g.Printf(out, R"("%d-v4":0.%03d%04d)", r, static_cast<int>(g.U(200)), static_cast<int>(g.U(10000)));
  }
  out += "}}";
  if (!windows) out += R"(,"sshHostKeys":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBq8z3"])";
  out += "}";
}

void AppendNode(Gen& g, std::string& out, int i, bool self) {
  const int id = 1000 + i;
  const int a = i / 250, b = i % 250 + 1;
  g.Printf(out, R"({"ID":%d,"StableID":"n%08dCNTRL","Name":"host-%05d.example-corvnet.corv.net.",)",
           id, id, i);
  g.Printf(out, R"("User":%d,"Key":)", 50000 + i % 37);
  g.Key(out, "nodekey:");
  out += R"(,"KeyExpiry":)";
  g.Time(out);
  out += R"(,"Machine":)";
  g.Key(out, "mkey:");
  out += R"(,"DiscoKey":)";
  g.Key(out, "discokey:");
  g.Printf(out, R"(,"Addresses":["100.64.%d.%d/32","fd7a:115c:a1e0::%x:%x/128"])", a, b, a, b);
  g.Printf(out, R"(,"AllowedIPs":["100.64.%d.%d/32","fd7a:115c:a1e0::%x:%x/128")", a, b, a, b);
  if (i % 10 == 0) g.Printf(out, R"(,"192.168.%d.0/24","10.%d.0.0/16")", i % 250, i % 200);
  out += "]";
  g.Printf(out, R"(,"Endpoints":["198.51.%d.%d:41641","192.168.%d.%d:41641")", a, b,
           static_cast<int>(g.U(255)), static_cast<int>(g.U(255)));
  if (g.U(2) == 0) g.Printf(out, R"(,"[2001:db8:%x::%x]:41641")", a, b);
  out += "]";
  g.Printf(out, R"(,"HomeDERP":%d,"Hostinfo":)", 1 + static_cast<int>(g.U(12)));
  AppendHostinfo(g, out, i);
  out += R"(,"Created":)";
  g.Time(out);
  out += R"(,"Cap":131)";
  if (i % 7 == 0) out += R"(,"Tags":["tag:server","tag:prod"])";
  if (i % 10 == 0) g.Printf(out, R"(,"PrimaryRoutes":["192.168.%d.0/24"])", i % 250);
  if (!self) {
    out += R"(,"LastSeen":)";
    g.Time(out);
    out += g.U(3) == 0 ? R"(,"Online":false)" : R"(,"Online":true)";
  }
  out += R"(,"MachineAuthorized":true,"CapMap":{)";
  g.Printf(out, R"("%sdebug":[],"%singress":[],"%sexample-cap":[])", kCapPrefix.data(), kCapPrefix.data(),
           kCapPrefix.data());
  if (self) out += R"(,"default-auto-update":[true],"example-cap":[{"enabled":true,"ttl":600}])";
  out += "}}";
}

void AppendDERPMap(Gen& g, std::string& out) {
  out += R"({"HomeParams":{"RegionScore":{"1":1.2,"4":0.9}},"Regions":{)";
  for (int r = 1; r <= 24; ++r) {
    if (r > 1) out += ',';
    g.Printf(out, R"("%d":{"RegionID":%d,"RegionCode":"r%d","RegionName":"Region %d",)"
                  R"("Latitude":%d.25,"Longitude":-%d.5,"Nodes":[)",
             r, r, r, r, 10 + r, 20 + r);
    for (int n = 0; n < 3; ++n) {
      if (n > 0) out += ',';
      g.Printf(out, R"({"Name":"%d%c","RegionID":%d,"HostName":"derp%d%c.corvane.example",)"
                    R"("IPv4":"203.0.113.%d","IPv6":"2001:db8:%x::%x","CanPort80":true})",
               r, 'a' + n, r, r, 'a' + n, r * 3 + n, r, n + 1);
    }
    out += "]}";
  }
  out += "}}";
}

void AppendFilter(Gen& g, std::string& out) {
  out += "[";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) out += ',';
    g.Printf(out, R"({"SrcIPs":["100.64.%d.0/24","fd7a:115c:a1e0::%x:0/112"],"DstPorts":[)", i, i);
    g.Printf(out, R"({"IP":"100.64.%d.0/24","Ports":{"First":22,"Last":22}},)", i + 1);
    g.Printf(out, R"({"IP":"*","Ports":{"First":%d,"Last":%d}}],"IPProto":[6,17]})", 8000 + i,
             8100 + i);
  }
  out += R"(,{"SrcIPs":["*"],"CapGrant":[{"Dsts":["100.64.0.0/10"],"CapMap":{)";
  g.Printf(out, R"("%srelay-target":[{"target":["*"]}]}}]})", kCapPrefix.data());
  out += "]";
}

void AppendDNS(std::string& out) {
  out += R"({"Resolvers":[{"Addr":"1.1.1.1"},{"Addr":"https://dns.example/dns-query",)"
         R"("BootstrapResolution":["192.0.2.53","2001:db8::53"]}],)"
         R"("Routes":{"corp.example.":[{"Addr":"10.0.0.53"}],"example-corvnet.corv.net.":null},)"
         R"("Domains":["example-corvnet.corv.net."],"Proxied":true,)"
         R"("CertDomains":["host-00000.example-corvnet.corv.net"],)"
         R"("ExtraRecords":[{"Name":"printer.example-corvnet.corv.net.","Value":"100.64.0.9"}]})";
}

std::string MakeMapResponseJSON(int peers) {
  Gen g(42);
  std::string out;
  out.reserve(static_cast<size_t>(peers) * 1100 + 65536);
  out += R"({"MapSessionHandle":"ms-0123456789abcdef","Seq":1,"Node":)";
  AppendNode(g, out, 0, true);
  out += R"(,"DERPMap":)";
  AppendDERPMap(g, out);
  out += R"(,"Peers":[)";
  for (int i = 1; i <= peers; ++i) {
    if (i > 1) out += ',';
    AppendNode(g, out, i, false);
  }
  out += R"(],"DNSConfig":)";
  AppendDNS(out);
  out += R"(,"Domain":"example-corvnet.corv.net","CollectServices":true,"PacketFilter":)";
  AppendFilter(g, out);
  out += R"(,"UserProfiles":[)";
  for (int u = 0; u < 37; ++u) {
    if (u > 0) out += ',';
    g.Printf(out, R"({"ID":%d,"LoginName":"user%d@example.com","DisplayName":"User %d",)"
                  R"("ProfilePicURL":"https://pics.example/u%d.png"})",
             50000 + u, u, u, u);
  }
  out += R"(],"Health":[],"ControlTime":"2026-12-16T09:22:24.123456789Z",)"
         R"("ClientVersion":{"RunningLatest":true}})";
  return out;
}

const std::string& MapJSON() {
  static const std::string json = MakeMapResponseJSON(kPeers);
  return json;
}

void BM_TokenizeMapResponse(benchmark::State& state) {
  const std::string& json = MapJSON();
  for (auto _ : state) {
    JsonReader r(json);
    benchmark::DoNotOptimize(r.SkipValue());
    if (r.Finish()) state.SkipWithError("tokenize failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_TokenizeMapResponse)->Unit(benchmark::kMillisecond);

void BM_DecodeMapResponse(benchmark::State& state) {
  const std::string& json = MapJSON();
  for (auto _ : state) {
    auto* m = new MapResponse;
    if (Error err = JsonDecode(json, *m)) {
      state.SkipWithError(err.Text().c_str());
      delete m;
      break;
    }
    state.PauseTiming();  // freeing is not decoding
    delete m;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_DecodeMapResponse)->Unit(benchmark::kMillisecond);

// The heap the decoded records hold (plus the MapResponse itself), against the JSON's size.
void BM_DecodedRecordsMemory(benchmark::State& state) {
  const std::string& json = MapJSON();
  int64_t bytes = 0, blocks = 0;
  for (auto _ : state) {
    g_heap_bytes = g_heap_blocks = 0;
    g_counting = true;
    auto* m = new MapResponse;
    Error err = JsonDecode(json, *m);
    bytes = g_heap_bytes;
    blocks = g_heap_blocks;
    g_counting = false;
    delete m;
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.counters["json_MB"] = static_cast<double>(json.size()) / 1e6;
  state.counters["records_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["records_per_json"] = static_cast<double>(bytes) / static_cast<double>(json.size());
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["sizeof_Node"] = static_cast<double>(sizeof(corvcfg::Node));
}
BENCHMARK(BM_DecodedRecordsMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EncodeMapResponse(benchmark::State& state) {
  const std::string& json = MapJSON();
  MapResponse m;
  if (Error err = JsonDecode(json, m)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  size_t out_size = 0;
  for (auto _ : state) {
    Result<std::string> out = JsonEncode(m);
    if (!out.ok()) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
    out_size = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out_size));
  state.counters["out_MB"] = static_cast<double>(out_size) / 1e6;
}
BENCHMARK(BM_EncodeMapResponse)->Unit(benchmark::kMillisecond);

// BM_DecodeMapResponse again with freed memory kept in the process. Above, each decoded map is
// freed whole, and whether the allocator then hands the pages back to the kernel (so that the
// next decode takes a page fault, and the kernel's zeroing, for every page of its records)
// depends on its thresholds and on the sizes of the blocks: when it does, that costs about as
// much as the decoding. Here the allocator keeps freed memory, as an agent's heap does with the
// previous map freed below the new one. Registered last: the allocator settings stay for the
// rest of the run.
void BM_DecodeMapResponseWarmHeap(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  BM_DecodeMapResponse(state);
}
BENCHMARK(BM_DecodeMapResponseWarmHeap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nyx
