/*
 * An in-memory TUN adapter and its factory. Inject queues packets that Read hands out in batches,
 * while Write appends packets that NextWritten gives to the test one at a time. Link and MTU
 * changes push events onto events_, and one mutex guards all state. The condition variable wakes a
 * blocked Read or NextWritten. The factory keeps every adapter it makes and gives the caller a
 * SharedTun that closes the adapter when dropped.
 */
#include "platform/fake/tun.h"

#include <algorithm>
#include <cstring>

#include "base/fmt.h"

namespace nyx::platform::fake {

FakeTun::FakeTun(const TunOptions& opts, size_t batch_size)
    : name_(opts.name), batch_size_(batch_size), mtu_(opts.mtu > 0 ? opts.mtu : kTunDefaultMTU) {}

FakeTun::~FakeTun() { (void)Close(); }

void FakeTun::Inject(std::vector<uint8_t> packet) {
  std::lock_guard lock(mu_);
  inbound_.push_back(std::move(packet));
  cv_.NotifyAll();
}

std::optional<std::vector<uint8_t>> FakeTun::NextWritten(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Written packets are handed out once each, in write order, by advancing taken_; Written leaves
  // taken_ alone.
  if (!cv_.Wait(lock, ctx, [this] { return taken_ < written_.size(); })) {
    return std::nullopt;
  }
  return written_[taken_++];
}

std::vector<std::vector<uint8_t>> FakeTun::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

void FakeTun::SetUp(bool up) {
  std::lock_guard lock(mu_);
  // No event is reported when nothing changes or after Close; since up_ starts false, a first
  // SetUp(false) reports nothing.
  if (up == up_ || closed_) return;
  up_ = up;
  (void)events_.Push(static_cast<uint32_t>(up ? TunEvent::kUp : TunEvent::kDown));
}

void FakeTun::SetMTUFromOutside(int mtu) {
  std::lock_guard lock(mu_);
  SetMTULocked(mtu);
}

// Caller holds mu_. Both ForceMTU and SetMTUFromOutside use it and report kMTUUpdate, but only
// ForceMTU reports a closed adapter as an error.
void FakeTun::SetMTULocked(int mtu) {
  if (mtu == mtu_ || closed_) return;
  mtu_ = mtu;
  (void)events_.Push(static_cast<uint32_t>(TunEvent::kMTUUpdate));
}

void FakeTun::FailNextRead(Error err) {
  std::lock_guard lock(mu_);
  read_err_ = std::move(err);
  // Wakes a Read that is already blocked, which then returns this error.
  cv_.NotifyAll();
}

void FakeTun::FailNextWrite(Error err) {
  std::lock_guard lock(mu_);
  write_err_ = std::move(err);
}

bool FakeTun::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<std::string> FakeTun::Name() {
  std::lock_guard lock(mu_);
  if (closed_) return Error::Of(kErrTunClosed);
  return name_;
}

int FakeTun::MTU() const {
  std::lock_guard lock(mu_);
  return mtu_;
}

Error FakeTun::ForceMTU(int mtu) {
  std::lock_guard lock(mu_);
  if (closed_) return Error::Of(kErrTunClosed);
  SetMTULocked(mtu);
  return Error();
}

Result<size_t> FakeTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             size_t offset) {
  std::unique_lock lock(mu_);
  // Waits on the background context, so only Inject, FailNextRead or Close ends the wait. Once
  // awake, Close wins over a pending error, and the error wins over queued packets.
  cv_.Wait(lock, Context::Background(), [this] { return closed_ || read_err_ || !inbound_.empty(); });
  if (closed_) return Error::Of(kErrTunClosed);
  if (read_err_) {
    Error err = std::move(read_err_);
    // Reset so the error fails one Read only.
    read_err_ = Error();
    return err;
  }
  // For example, 3 buffers, 8 size slots and a batch size of 8 take at most 3 packets.
  const size_t max = std::min({bufs.size(), sizes.size(), batch_size_});
  size_t n = 0;
  while (n < max && !inbound_.empty()) {
    const std::vector<uint8_t>& p = inbound_.front();
    const std::span<uint8_t> b = bufs[n];
    if (offset >= b.size()) Fatal("FakeTun::Read: no room behind the offset");
    // With a 1500-byte buffer and offset 16, a 1484-byte packet fits, while a 1485-byte one is
    // popped without a slot, so Read can return 0 while packets were queued.
    if (p.size() <= b.size() - offset) {  // a longer packet is dropped, as the interface says
      std::memcpy(b.data() + offset, p.data(), p.size());
      sizes[n++] = p.size();
    }
    inbound_.pop_front();
  }
  return n;
}

Result<size_t> FakeTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  std::lock_guard lock(mu_);
  if (closed_) return Error::Of(kErrTunClosed);
  if (write_err_) {
    Error err = std::move(write_err_);
    write_err_ = Error();
    return err;
  }
  for (const std::span<uint8_t> b : bufs) {
    if (offset > b.size()) Fatal("FakeTun::Write: offset beyond the buffer");
    // Only the bytes after offset are kept; an offset equal to the buffer's size records an empty
    // packet.
    written_.emplace_back(b.begin() + static_cast<ptrdiff_t>(offset), b.end());
  }
  // Wakes NextWritten.
  cv_.NotifyAll();
  return bufs.size();
}

Error FakeTun::Close() {
  std::lock_guard lock(mu_);
  // A second Close, including the destructor's, does nothing.
  if (closed_) return Error();
  closed_ = true;
  cv_.NotifyAll();
  events_.Close();
  return Error();
}

namespace {

// The factory's adapter as the caller's own: closed when the caller lets go of it.
class SharedTun final : public TunDevice {
 public:
  explicit SharedTun(std::shared_ptr<FakeTun> t) : t_(std::move(t)) {}
  // Closes the adapter when the caller drops it; created_ still holds the FakeTun, so the test can
  // check IsClosed afterwards.
  ~SharedTun() override { (void)t_->Close(); }
  Result<std::string> Name() override { return t_->Name(); }
  uint64_t LUID() const override { return t_->LUID(); }
  int MTU() const override { return t_->MTU(); }
  Error ForceMTU(int mtu) override { return t_->ForceMTU(mtu); }
  size_t BatchSize() const override { return t_->BatchSize(); }
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    return t_->Read(bufs, sizes, offset);
  }
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return t_->Write(bufs, offset);
  }
  UnboundedQueue<uint32_t>& Events() override { return t_->Events(); }
  Error Close() override { return t_->Close(); }

 private:
  const std::shared_ptr<FakeTun> t_;
};

}  // namespace

void FakeTunFactory::SetError(Error err) {
  MutexLock lock(mu_);
  err_ = std::move(err);
}

std::vector<std::shared_ptr<FakeTun>> FakeTunFactory::Created() const {
  MutexLock lock(mu_);
  return created_;
}

Result<std::unique_ptr<TunDevice>> FakeTunFactory::CreateTUN(const TunOptions& opts) {
  MutexLock lock(mu_);
  // err_ stays set and fails every later creation until SetError is given a nil error.
  if (err_) return Errorf("create tun %q: %w", opts.name, err_);
  // Made with the default batch size of 8.
  auto t = std::make_shared<FakeTun>(opts);
  created_.push_back(t);
  return std::unique_ptr<TunDevice>(new SharedTun(std::move(t)));
}

}  // namespace nyx::platform::fake
