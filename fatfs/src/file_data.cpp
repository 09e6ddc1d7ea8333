// File contents: cluster chains, runs of contiguous clusters as single transfers, growth and
// shrinking with the ordering rules of docs/MOUNT.md.
#include <algorithm>
#include <cerrno>

#include "base/byte_order.h"
#include "volume_impl.h"

namespace quor::fat {

// Moves file data between the caller's buffers and the device by way of the node's cluster chain,
// which is read from the table once and then kept in the node. Reads, writes and resizes load the
// chain first, adjust its length, and let mapRange split a byte range into contiguous device
// transfers. The new size and modification time go into the directory entry last, after the
// transfers have succeeded. A chain too short for the recorded size is refused with -EIO, as is a
// folder without a first cluster.
int Volume::Impl::loadChain(Node& n) {
  if (n.chainLoaded) return 0;
  if (n.ino == kRootIno && geometry.fatType != 32) {
    n.chainLoaded = true;  // the fixed root folder lies outside the clusters
    return 0;
  }
  const std::uint32_t first = firstCluster(n);
  if (first == 0) {
    if (n.directory || fileSize(n) != 0) return -EIO;
    n.chain.clear();
  } else {
    if (int rc = fat.chain(first, n.chain)) return rc;
    if (!n.directory && fileSize(n) > n.chain.size() * std::uint64_t{geometry.clusterBytes}) {
      return -EIO;
    }
  }
  n.chainLoaded = true;
  return 0;
}

// The commit empties the deferred set, which is why a second attempt can succeed where the first
// returned -EAGAIN.
int Volume::Impl::allocate(std::uint32_t count, std::uint32_t after, std::vector<std::uint32_t>& out) {
  int rc = fat.allocate(count, after, out);
  if (rc == -EAGAIN) {
    // Only clusters whose release is not on the device yet are left: put it there, then reuse.
    if ((rc = commit())) return rc;
    rc = fat.allocate(count, after, out);
  }
  return rc == -EAGAIN ? -ENOSPC : rc;
}

// Grows the chain to cover the given number of bytes and never shortens it. The chain must be
// loaded. The file size is left to the caller.
int Volume::Impl::ensureClusters(Node& n, std::uint64_t bytes) {
  const std::uint64_t needed = (bytes + geometry.clusterBytes - 1) / geometry.clusterBytes;
  // Takes back the file's own freed clusters first: a file cut from five clusters to two and grown
  // to four gets its old third and fourth again, if they are still unused.
  while (needed > n.chain.size() && !n.chain.empty()) {
    const std::uint32_t next = fat.freedSuccessor(n.chain.back());
    if (next == 0) break;
    fat.reclaim(next);
    fat.set(n.chain.back(), next);
    fat.set(next, fat.endMark());
    n.chain.push_back(next);
  }
  if (needed <= n.chain.size()) return 0;
  std::vector<std::uint32_t> got;
  const auto extra = static_cast<std::uint32_t>(needed - n.chain.size());
  if (int rc = allocate(extra, n.chain.empty() ? 0 : n.chain.back(), got)) return rc;
  // The new clusters are linked to each other and closed with an end mark before the file is
  // attached to them.
  for (std::size_t i = 0; i < got.size(); ++i) {
    fat.set(got[i], i + 1 < got.size() ? got[i + 1] : fat.endMark());
  }
  if (n.chain.empty()) {
    setFirstCluster(n, got[0]);
  } else {
    fat.set(n.chain.back(), got[0]);
  }
  n.chain.insert(n.chain.end(), got.begin(), got.end());
  return 0;
}

// Keeps the first keep clusters. With none left, the entry's first cluster becomes 0, which
// loadChain accepts for an empty file.
void Volume::Impl::freeFrom(Node& n, std::size_t keep) {
  if (keep >= n.chain.size()) return;
  if (keep == 0) {
    setFirstCluster(n, 0);
  } else {
    fat.set(n.chain[keep - 1], fat.endMark());
  }
  for (std::size_t i = keep; i < n.chain.size(); ++i) fat.release(n.chain[i]);
  n.chain.resize(keep);
}

void Volume::Impl::releaseClusters(Node& n) {
  if (loadChain(n) != 0) return;  // a damaged chain is left for fsck rather than freed blindly
  for (std::uint32_t c : n.chain) {
    fat.release(c);
    // The cluster may hold another file's data later, so the cached folder block must go with it.
    if (n.directory) dirs.drop(c);
  }
  n.chain.clear();
}

// Calls run with the device offset, the position within the range and the length. With 4096-byte
// clusters and chain 10, 11, 20, a range of 9000 bytes from offset 1000 becomes 7192 bytes
// starting in cluster 10 and 1808 in cluster 20. The chain must be loaded and cover the range,
// otherwise the result is -EIO, possibly after some transfers.
int Volume::Impl::mapRange(Node& n, std::uint64_t offset, std::uint64_t length,
                           const std::function<int(std::uint64_t, std::uint64_t, std::uint64_t)>& run) {
  const std::uint64_t cb = geometry.clusterBytes;
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    std::size_t index = at / cb;
    if (index >= n.chain.size()) return -EIO;
    const std::uint32_t first = n.chain[index];
    std::size_t clusters = 1;
    while (index + clusters < n.chain.size() && n.chain[index + clusters] == first + clusters &&
           (index + clusters) * cb < offset + length) {
      ++clusters;
    }
    const std::uint64_t within = at % cb;
    const std::uint64_t span = std::min(length - done, clusters * cb - within);
    if (int rc = run(geometry.clusterOffset(first) + within, done, span)) return rc;
    done += span;
  }
  return 0;
}

// Reading at or past the end succeeds with got 0. got is set after the whole transfer, so an error
// reports no bytes.
int Volume::Impl::readData(Node& n, std::uint64_t offset, std::span<std::byte> out, std::size_t& got) {
  got = 0;
  if (int rc = loadChain(n)) return rc;
  const std::uint64_t size = fileSize(n);
  if (offset >= size) return 0;
  const std::uint64_t length = std::min<std::uint64_t>(out.size(), size - offset);
  auto* base = reinterpret_cast<std::uint8_t*>(out.data());
  if (int rc = mapRange(n, offset, length, [&](std::uint64_t device, std::uint64_t at, std::uint64_t len) {
        return io.read(device, std::span<std::uint8_t>(base + at, len));
      })) {
    return rc;
  }
  got = length;
  return 0;
}

int Volume::Impl::writeData(Node& n, std::uint64_t offset, std::span<const std::byte> in, std::size_t& written) {
  written = 0;
  if (int rc = loadChain(n)) return rc;
  // As on other file systems, a write that reaches past the largest size or the volume's room
  // writes what fits and says how much; the next one gets the error.
  if (offset >= kMaxFileSize) return -EFBIG;
  std::uint64_t end = std::min<std::uint64_t>(offset + in.size(), kMaxFileSize);
  if (int rc = ensureClusters(n, end); rc == -ENOSPC) {
    // Room counts the file's own clusters as well as the free ones. With two clusters of 4096
    // bytes and one free, a 10000-byte write at 8000 stops at 12288 and reports 4288 bytes.
    const std::uint64_t room = (n.chain.size() + std::uint64_t{fat.freeCount()}) * geometry.clusterBytes;
    if (room <= offset) return -ENOSPC;
    end = std::min(end, room);
    if ((rc = ensureClusters(n, end))) return rc;
  } else if (rc != 0) {
    return rc;
  }
  const std::uint64_t size = fileSize(n);
  // Sparse growth reads as zeros: clear what lies between the old end and the new data.
  if (offset > size) {
    if (int rc = mapRange(n, size, offset - size, [&](std::uint64_t device, std::uint64_t, std::uint64_t len) {
          return io.zero(device, len);
        })) {
      return rc;
    }
  }
  const auto* base = reinterpret_cast<const std::uint8_t*>(in.data());
  if (int rc = mapRange(n, offset, end - offset, [&](std::uint64_t device, std::uint64_t at, std::uint64_t len) {
        return io.write(device, std::span<const std::uint8_t>(base + at, len));
      })) {
    return rc;
  }
  // Overwriting inside the file leaves the size alone. It changes only after the data is written,
  // so a failed transfer does not expose unwritten bytes.
  if (end > size) base::storeLe<std::uint32_t>(n.entry.data() + 28, static_cast<std::uint32_t>(end));
  n.entry[11] |= kAttrArchive;
  setModified(n.entry.data(), now());
  storeEntry(n);
  written = static_cast<std::size_t>(end - offset);
  return 0;
}

int Volume::Impl::resize(Node& n, std::uint64_t size) {
  if (size > kMaxFileSize) return -EFBIG;
  if (int rc = loadChain(n)) return rc;
  const std::uint64_t old = fileSize(n);
  // An unchanged size returns before the entry or its times are touched.
  if (size == old) return 0;
  if (size > old) {
    if (int rc = ensureClusters(n, size)) return rc;
    // Starts at the old end, not at the first new cluster, because the rest of the old last
    // cluster may hold stale bytes.
    if (int rc = mapRange(n, old, size - old, [&](std::uint64_t device, std::uint64_t, std::uint64_t len) {
          return io.zero(device, len);
        })) {
      return rc;
    }
  } else {
    // Rounds up, so 4097 bytes keep two 4096-byte clusters and size 0 keeps none.
    freeFrom(n, (size + geometry.clusterBytes - 1) / geometry.clusterBytes);
  }
  base::storeLe<std::uint32_t>(n.entry.data() + 28, static_cast<std::uint32_t>(size));
  n.entry[11] |= kAttrArchive;
  setModified(n.entry.data(), now());
  storeEntry(n);
  return 0;
}

}  // namespace quor::fat
