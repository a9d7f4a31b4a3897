// Attaching to a shared ring file of arbitrary contents (header fields drawn from the
// input around the valid ones, or the whole file as given) and consuming it: the attach
// refuses a bad file with a message, and the consumer never reads outside the mapping,
// stopping with a fault at the first bad record.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/msg_ring.hpp"

using namespace quovix;

namespace {

// One shape byte picks the ring and what is off about it: the low three bits give a capacity of 64
// to 8192 bytes, and each higher bit bends one property on its own. Some fields are drawn only
// when their bit is set, so the shape also decides where the record bytes start.
std::vector<uint8_t> file_from_fields(fuzz::Draw& draw) {
  const uint8_t shape = draw.byte();
  const uint64_t capacity = uint64_t{64} << (shape % 8);
  SharedRingHeader head{};
  std::memcpy(head.magic, kSharedRingMagic, sizeof head.magic);
  head.version = kSharedRingVersion;
  head.capacity = capacity;
  const auto tail = static_cast<uint64_t>(draw.take<uint16_t>());
  head.tail = (shape & 0x08) != 0 ? tail : tail & ~uint64_t{63};
  // Without the bit, the distance is a multiple of 64 from 0 to the capacity: with 128 bytes, a
  // draw of 200 gives 200 % 129 = 71, rounded down to 64.
  head.head = head.tail + ((shape & 0x10) != 0 ? draw.take<uint16_t>()
                                               : (draw.take<uint16_t>() % (capacity + 1)) & ~63u);
  // Only the header changes; the file is still sized from the local capacity, so the two can
  // disagree.
  if ((shape & 0x20) != 0) head.capacity = draw.take<uint64_t>();
  if ((shape & 0x40) != 0) head.version = draw.byte();
  std::vector<uint8_t> file(kSharedRingHeaderBytes + capacity, 0);
  std::memcpy(file.data(), &head, sizeof head);
  const std::string_view data = draw.rest();
  std::memcpy(file.data() + kSharedRingHeaderBytes, data.data(),
              data.size() < capacity ? data.size() : capacity);
  if ((shape & 0x80) != 0 && !data.empty()) file.resize(file.size() - (data[0] % 128));
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Draw draw(data, size);
  const uint8_t mode = draw.byte();
  std::vector<uint8_t> file;
  if (mode == 0xFF) {
    const std::string_view rest = draw.rest();
    file.assign(rest.begin(), rest.end());
  } else {
    file = file_from_fields(draw);
  }
  const int fd = memfd_create("fuzz-ring", 0);
  QUOVIX_FUZZ_CHECK(fd >= 0);
  QUOVIX_FUZZ_CHECK(write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
  char path[64];
  // The attach takes a path, so the descriptor must stay open until it has been resolved.
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  {
    RingView view;
    std::string error;
    const bool ok = open_shared_ring(path, view, &error);
    QUOVIX_FUZZ_CHECK(ok == error.empty());
    if (ok) {
      QUOVIX_FUZZ_CHECK(view.mapped() && view.capacity() >= 64);
      // A larger capacity would put part of the ring past the end of the file, where a mapped read
      // can raise SIGBUS.
      QUOVIX_FUZZ_CHECK(view.capacity() + kSharedRingHeaderBytes <= file.size());
      const uint8_t* lo = view.data();
      const uint8_t* hi = view.data() + view.capacity();
      // Bounded, though 128 records of 64 bytes already fill the largest ring built from fields.
      for (int i = 0; i < 256; ++i) {
        const uint8_t* rec = view.front();
        if (rec == nullptr) break;
        QUOVIX_FUZZ_CHECK(rec >= lo && rec < hi);
        uint32_t len = 0;
        std::memcpy(&len, rec, sizeof len);
        QUOVIX_FUZZ_CHECK(len != 0 && len % 64 == 0 && rec + len <= hi);
        // The volatile read keeps the load from being optimised away, so the record's last byte is
        // really touched.
        volatile uint8_t last = rec[len - 1];
        (void)last;
        view.pop();
      }
      // A fault has to stick: front() must keep returning null.
      if (view.fault() != RingFault::None) QUOVIX_FUZZ_CHECK(view.front() == nullptr);
      if (uint8_t* out = view.reserve(64)) {
        QUOVIX_FUZZ_CHECK(out >= lo && out + 64 <= hi);
        std::memset(out, 0, 64);
      }
    }
  }
  close(fd);
  return 0;
}
