/*
 * Keeps a Windows-style registry in SQLite files, one for the machine and one for the user. A
 * handle names a key by its store, root and folded path; no row or statement stays open between
 * calls, so each operation looks the key up again. Handles into the same store share one
 * connection, and its mutex must be held around database work. Paths and value names are compared
 * in a lower-case form while the spelling given by the caller is stored beside it. SQLite results
 * are translated to Win32 codes before they leave.
 */
#include "quor/platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::platform {

namespace detail {

// One SQLite connection per store file and process, shared by all handles into that store.
class RegistryStore {
 public:
  ~RegistryStore() {
    if (db != nullptr) {
      // The v2 form also copes with statements that are still open: the connection is then
      // released with the last of them.
      sqlite3_close_v2(db);
    }
  }

  sqlite3* db = nullptr;  // null: the store does not exist and cannot be created here
  // Set by openStore(); false for a store that could be opened just for reading or whose schema
  // could not be set up.
  bool writable = false;
  // A transaction belongs to the connection, not to a thread. Without this lock another thread's
  // statements would slip into an open transaction and be committed or rolled back with it.
  std::mutex mutex;
};

}  // namespace detail

// Gives the functions here access to the handle's private members. The path it hands out is the
// folded one, which is what the SQL statements compare.
struct RegistryAccess {
  static detail::RegistryStore* store(const RegistryHandle& h) { return h.store_.get(); }
  static RegistryRoot root(const RegistryHandle& h) { return h.root_; }
  static const std::string& path(const RegistryHandle& h) { return h.path_; }
  static void assign(RegistryHandle& h, std::shared_ptr<detail::RegistryStore> store, RegistryRoot root,
                     std::string path, bool writable) {
    h.store_ = std::move(store);
    h.root_ = root;
    h.path_ = std::move(path);
    h.writable_ = writable;
  }
};

RegistryHandle::RegistryHandle() = default;
RegistryHandle::~RegistryHandle() = default;
RegistryHandle::RegistryHandle(RegistryHandle&& other) noexcept
    : store_(std::move(other.store_)), root_(other.root_), path_(std::move(other.path_)), writable_(other.writable_) {
  // The moved shared pointer is already null, so the source now behaves like a closed handle.
  other.writable_ = false;
}
RegistryHandle& RegistryHandle::operator=(RegistryHandle&& other) noexcept {
  if (this != &other) {
    store_ = std::move(other.store_);
    root_ = other.root_;
    path_ = std::move(other.path_);
    writable_ = other.writable_;
    other.writable_ = false;
  }
  return *this;
}
void RegistryHandle::close() noexcept {
  // The cache in storeFor() holds weak references, so dropping the last handle closes the
  // connection.
  store_.reset();
  path_.clear();
  writable_ = false;
}

namespace {

using detail::RegistryStore;

// How long SQLite waits for another process's lock before it gives up; the caller then sees
// ERROR_BUSY.
constexpr int kBusyTimeoutMs = 10000;

// In keys, path is the folded full path and name the same path as it was written: "software\foo"
// beside "Software\Foo". In vals, fold and name do this for the value name. The primary keys use
// the folded forms, so spellings that differ in ASCII case meet in one row.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " root INTEGER NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL,"
    " PRIMARY KEY(root, path)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS vals("
    " root INTEGER NOT NULL, path TEXT NOT NULL, fold TEXT NOT NULL, name TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(root, path, fold)) WITHOUT ROWID;";

std::int32_t statusFromSqlite(int rc) {
  // The low byte is the primary result code; extended codes add detail above it. For example 517,
  // a busy snapshot, is 2 * 256 + 5 and is treated as SQLITE_BUSY.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_INVALID_DATA;
    case SQLITE_CANTOPEN:
      return ERROR_PATH_NOT_FOUND;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// A prepared statement, finalised on destruction. Values are only ever bound, never spliced
// into the SQL text.
class Statement {
 public:
  // Preparing can fail, for instance when a table is missing, so ok() must be checked before
  // binding or stepping.
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  int prepareStatus() const { return rc_; }
  void bind(int index, int value) { sqlite3_bind_int(stmt_, index, value); }
  void bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so callers may pass temporaries such as
    // a substr() result.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bindBlob(int index, const void* data, std::uint32_t size) {
    // A zero-length blob must still be a blob, not NULL.
    sqlite3_bind_blob(stmt_, index, size == 0 ? "" : data, static_cast<int>(size), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(stmt_); }
  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// BEGIN IMMEDIATE .. COMMIT; rolled back when left without commit.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start. A check followed by a write then sees one
  // consistent state and cannot fail halfway because a read lock could not be upgraded.
  explicit Transaction(sqlite3* db) : db_(db) { rc_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); }
  ~Transaction() {
    // A BEGIN that failed has nothing to undo. A failed COMMIT leaves done_ false, so the
    // transaction is rolled back here.
    if (rc_ == SQLITE_OK && !done_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  int beginStatus() const { return rc_; }
  int commit() {
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      done_ = true;
    }
    return rc;
  }

 private:
  sqlite3* db_;
  int rc_;
  bool done_ = false;
};

// Every root but CurrentUser shares the machine store; the root column keeps their keys apart.
bool isMachineRoot(RegistryRoot root) { return root != RegistryRoot::CurrentUser; }

// Returns a store object in each case; db stays null if no file could be opened. Writing is tried
// first, then reading alone, so a user without write access can still read an existing machine
// store.
std::shared_ptr<RegistryStore> openStore(const std::string& directory, bool machine) {
  auto store = std::make_shared<RegistryStore>();
  const std::string file = directory + "/registry.db";
  const mode_t dirMode = machine ? 0755 : 0700;
  const bool canCreate = makeDirectories(directory, dirMode) == 0;

  sqlite3* db = nullptr;
  int rc = SQLITE_CANTOPEN;
  const mode_t fileMode = machine ? 0644 : 0600;
  if (canCreate) {
    // SQLite gives the write-ahead log and its index the mode of the database file, so the file
    // gets its final mode before SQLite first opens it.
    const int made = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fileMode);
    if (made >= 0) ::close(made);
    rc = sqlite3_open_v2(file.c_str(), &db,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                         nullptr);
    if (rc != SQLITE_OK) {
      // SQLite may hand out a connection object even when opening fails, and it has to be closed
      // all the same.
      sqlite3_close_v2(db);
      db = nullptr;
    }
  }
  // Without this test a missing file would be tried as well; the read-only open does not create
  // one.
  if (db == nullptr && ::access(file.c_str(), F_OK) == 0) {
    rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                         nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db);
      db = nullptr;
    }
  }
  if (db == nullptr) {
    return store;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  store->db = db;
  // SQLite may open a write-protected file read-only although writing was asked for, so the real
  // mode is queried.
  store->writable = sqlite3_db_readonly(db, "main") == 0;
  if (store->writable) {
    // Readers without write access can open a WAL database only while its -wal and -shm files
    // exist, so they are kept when the last writer closes.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // Several processes may open a new store at once. Switching to WAL can answer "busy" without
    // waiting, and a schema statement that starts as a reader cannot always be upgraded; so the
    // schema is made in an immediate transaction (which waits for the lock) and a busy start is
    // tried again.
    auto initialise = [db] {
      if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
      if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
      if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        // Leaves no transaction open; otherwise the next attempt's BEGIN would fail inside the old
        // one.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
      }
      return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    bool initialised = initialise();
    // Up to 100 further attempts, 20 ms apart, make 2 seconds of sleep in addition to the waits
    // inside SQLite.
    for (int attempt = 0; !initialised && attempt < 100; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      initialised = initialise();
    }
    // The store remains usable for reading; calls that want to write get ERROR_ACCESS_DENIED.
    if (!initialised) store->writable = false;
    // open() applies the umask, chmod does not: with umask 077 a machine store would stay 0600 and
    // other users could not read it. The result is ignored, as a process that does not own the
    // files cannot change them.
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((file + suffix).c_str(), fileMode);
  }
  return store;
}

std::shared_ptr<RegistryStore> storeFor(RegistryRoot root) {
  static std::mutex cacheMutex;
  static std::map<std::string, std::weak_ptr<RegistryStore>> cache;
  const bool machine = isMachineRoot(root);
  const std::string directory = machine ? machineStateDirectory() : userStateDirectory();
  // Held while the store is opened too, so two threads asking at once cannot end up with two
  // connections to one file.
  std::lock_guard lock(cacheMutex);
  auto& slot = cache[directory];
  // An expired slot is simply opened again. Stores without a database are not kept by any handle,
  // so a later call looks for the file anew.
  if (auto existing = slot.lock()) {
    return existing;
  }
  auto store = openStore(directory, machine);
  slot = store;
  return store;
}

// Folds A to Z alone; the bytes of other UTF-8 characters stay as they are. The length does not
// change, so an offset in the folded text fits the original too.
std::string foldAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Splits a subkey path into its folded and displayed forms; empty components are malformed.
std::int32_t parsePath(const std::u16string& subkey, std::string& folded, std::string& shown) {
  shown = utf16ToUtf8(subkey);
  if (!shown.empty()) {
    // Refuses "\Foo", "Foo\" and "Foo\\Bar". An empty subkey is allowed and means the root itself.
    if (shown.front() == '\\' || shown.back() == '\\' || shown.find("\\\\") != std::string::npos) {
      return ERROR_BAD_PATHNAME;
    }
  }
  folded = foldAscii(shown);
  return ERROR_SUCCESS;
}

// False has two meanings: with status ERROR_SUCCESS the key is missing, otherwise the query
// failed. Callers must look at status before they report the key as not found.
bool keyExists(sqlite3* db, RegistryRoot root, const std::string& path, std::int32_t& status) {
  status = ERROR_SUCCESS;
  // Roots exist without a row in the table.
  if (path.empty()) {
    return true;
  }
  Statement st(db, "SELECT 1 FROM keys WHERE root = ?1 AND path = ?2");
  if (!st.ok()) {
    status = statusFromSqlite(st.prepareStatus());
    return false;
  }
  st.bind(1, static_cast<int>(root));
  st.bind(2, path);
  int rc = st.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    status = statusFromSqlite(rc);
  }
  return rc == SQLITE_ROW;
}

// The range [path "\", path "]") holds exactly the keys below path: ']' follows '\'.
std::string belowLow(const std::string& path) { return path + "\\"; }
// For "software" the range takes in "software\foo" but not "software2", since '2' sorts before the
// backslash. A LIKE pattern would need its wildcards escaped.
std::string belowHigh(const std::string& path) { return path + "]"; }

}  // namespace

std::int32_t registryOpenKey(RegistryRoot root, const std::u16string& subkey, bool write, RegistryHandle& out) {
  // Closed first, so that after an error the caller does not hold the old key by mistake.
  out.close();
  std::string folded, shown;
  if (std::int32_t status = parsePath(subkey, folded, shown)) {
    return status;
  }
  auto store = storeFor(root);
  if (store->db == nullptr) {
    // With no store there are no keys to read; a writer is told that it may not create them.
    return write ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  }
  {
    std::lock_guard lock(store->mutex);
    std::int32_t status = ERROR_SUCCESS;
    if (!keyExists(store->db, root, folded, status)) {
      return status != ERROR_SUCCESS ? status : ERROR_FILE_NOT_FOUND;
    }
  }
  // Tested after the lookup, so a missing key is reported as missing even to a caller who could
  // not write to it.
  if (write && !store->writable) {
    return ERROR_ACCESS_DENIED;
  }
  // The lock's block has ended by now. It must not outlive the move, because the mutex lives
  // inside the store.
  RegistryAccess::assign(out, std::move(store), root, std::move(folded), write);
  return ERROR_SUCCESS;
}

// Creates the key together with its missing parents, or opens it if it exists; the handle is
// writable in both cases.
std::int32_t registryCreateKey(RegistryRoot root, const std::u16string& subkey, RegistryHandle& out) {
  out.close();
  std::string folded, shown;
  if (std::int32_t status = parsePath(subkey, folded, shown)) {
    return status;
  }
  auto store = storeFor(root);
  if (store->db == nullptr || !store->writable) {
    return ERROR_ACCESS_DENIED;
  }
  {
    std::lock_guard lock(store->mutex);
    // Declared before the statement and so destroyed after it: on an early return the statement is
    // finalised first and the rollback follows, still under the lock.
    Transaction tx(store->db);
    if (tx.beginStatus() != SQLITE_OK) {
      return statusFromSqlite(tx.beginStatus());
    }
    // IGNORE leaves existing rows alone, so a key keeps the spelling it was first created with.
    Statement st(store->db, "INSERT OR IGNORE INTO keys(root, path, name) VALUES(?1, ?2, ?3)");
    if (!st.ok()) {
      return statusFromSqlite(st.prepareStatus());
    }
    std::string::size_type end = 0;
    // Inserts one row per level. For "software\foo" end is first 8, giving "software", then npos,
    // giving the whole path, and the loop stops. The root has an empty path and needs no row.
    while (!folded.empty() && end != std::string::npos) {
      end = folded.find('\\', end + 1);
      // A statement that has been stepped must be reset before it takes new values; on the first
      // pass this has no effect.
      sqlite3_reset(st.get());
      st.bind(1, static_cast<int>(root));
      // The same end cuts both forms correctly because folding keeps the length.
      st.bind(2, folded.substr(0, end));
      st.bind(3, shown.substr(0, end));
      int rc = st.step();
      if (rc != SQLITE_DONE) {
        return statusFromSqlite(rc);
      }
    }
    if (int rc = tx.commit(); rc != SQLITE_OK) {
      return statusFromSqlite(rc);
    }
  }
  RegistryAccess::assign(out, std::move(store), root, std::move(folded), true);
  return ERROR_SUCCESS;
}

// With data null it reports just the type and length, so a caller can ask for the size, allocate
// and call again. On input size is the capacity of data, on output the stored length, both in
// bytes.
std::int32_t registryQueryValue(const RegistryHandle& key, const std::u16string& name, std::uint32_t* type, void* data,
                                std::uint32_t* size) {
  auto* store = RegistryAccess::store(key);
  if (store == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  if (data != nullptr && size == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  std::lock_guard lock(store->mutex);
  Statement st(store->db, "SELECT type, data FROM vals WHERE root = ?1 AND path = ?2 AND fold = ?3");
  if (!st.ok()) {
    return statusFromSqlite(st.prepareStatus());
  }
  st.bind(1, static_cast<int>(RegistryAccess::root(key)));
  st.bind(2, RegistryAccess::path(key));
  st.bind(3, foldAscii(utf16ToUtf8(name)));
  int rc = st.step();
  if (rc == SQLITE_DONE) {
    return ERROR_FILE_NOT_FOUND;
  }
  if (rc != SQLITE_ROW) {
    return statusFromSqlite(rc);
  }
  const auto storedType = static_cast<std::uint32_t>(sqlite3_column_int64(st.get(), 0));
  // The pointer belongs to the statement and is valid until that is stepped or finalised, so the
  // bytes are copied out below. For an empty value it may be null, which is why a length of 0 is
  // not copied.
  const void* blob = sqlite3_column_blob(st.get(), 1);
  const auto length = static_cast<std::uint32_t>(sqlite3_column_bytes(st.get(), 1));
  if (type != nullptr) {
    *type = storedType;
  }
  std::int32_t status = ERROR_SUCCESS;
  if (data != nullptr) {
    // Nothing is copied when the buffer is too small: a 10-byte value and a capacity of 4 give
    // ERROR_MORE_DATA with size set to 10. The type is filled in as well.
    if (*size < length) {
      status = ERROR_MORE_DATA;
    } else if (length > 0) {
      std::memcpy(data, blob, length);
    }
  }
  if (size != nullptr) {
    *size = length;
  }
  return status;
}

std::int32_t registrySetValue(const RegistryHandle& key, const std::u16string& name, std::uint32_t type,
                              const void* data, std::uint32_t size) {
  auto* store = RegistryAccess::store(key);
  if (store == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  // Depends on how the handle was opened, not on the store: a handle opened for reading may not
  // write even in a writable store.
  if (!key.isWritable()) {
    return ERROR_ACCESS_DENIED;
  }
  // Null with size 0 is allowed and stores an empty value.
  if (data == nullptr && size != 0) {
    return ERROR_NOACCESS;
  }
  const std::string shownName = utf16ToUtf8(name);
  std::lock_guard lock(store->mutex);
  // Spans the check of the key and the insert, so no other process can delete the key in between
  // and leave a value without its key.
  Transaction tx(store->db);
  if (tx.beginStatus() != SQLITE_OK) {
    return statusFromSqlite(tx.beginStatus());
  }
  std::int32_t status = ERROR_SUCCESS;
  // The key may have been deleted by another process since it was opened.
  if (!keyExists(store->db, RegistryAccess::root(key), RegistryAccess::path(key), status)) {
    return status != ERROR_SUCCESS ? status : ERROR_FILE_NOT_FOUND;
  }
  Statement st(store->db,
               "INSERT INTO vals(root, path, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
               " ON CONFLICT(root, path, fold) DO UPDATE SET"
               " name = excluded.name, type = excluded.type, data = excluded.data");
  if (!st.ok()) {
    return statusFromSqlite(st.prepareStatus());
  }
  st.bind(1, static_cast<int>(RegistryAccess::root(key)));
  st.bind(2, RegistryAccess::path(key));
  // "Path" and "PATH" fold to the same row. The conflict clause then replaces the data and also
  // the displayed name, so the latest spelling wins.
  st.bind(3, foldAscii(shownName));
  st.bind(4, shownName);
  // A 32-bit type can exceed the range of int, so it is bound as a 64-bit number.
  sqlite3_bind_int64(st.get(), 5, type);
  st.bindBlob(6, data, size);
  if (int rc = st.step(); rc != SQLITE_DONE) {
    return statusFromSqlite(rc);
  }
  return statusFromSqlite(tx.commit());
}

std::int32_t registryDeleteValue(const RegistryHandle& key, const std::u16string& name) {
  auto* store = RegistryAccess::store(key);
  if (store == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  if (!key.isWritable()) {
    return ERROR_ACCESS_DENIED;
  }
  std::lock_guard lock(store->mutex);
  // A single statement is atomic by itself, so no explicit transaction is needed here.
  Statement st(store->db, "DELETE FROM vals WHERE root = ?1 AND path = ?2 AND fold = ?3");
  if (!st.ok()) {
    return statusFromSqlite(st.prepareStatus());
  }
  st.bind(1, static_cast<int>(RegistryAccess::root(key)));
  st.bind(2, RegistryAccess::path(key));
  st.bind(3, foldAscii(utf16ToUtf8(name)));
  if (int rc = st.step(); rc != SQLITE_DONE) {
    return statusFromSqlite(rc);
  }
  // No changed row means that the value, or its key, did not exist. The count belongs to the
  // connection, so it must be read while the lock is still held.
  return sqlite3_changes(store->db) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Deletes a key, everything below it and all their values in one step. Handles open on those keys
// stay open: setting a value through them reports the key as missing, and queries find nothing.
std::int32_t registryDeleteTree(RegistryRoot root, const std::u16string& subkey) {
  std::string folded, shown;
  if (std::int32_t status = parsePath(subkey, folded, shown)) {
    return status;
  }
  auto store = storeFor(root);
  if (store->db == nullptr) {
    return ERROR_FILE_NOT_FOUND;
  }
  std::lock_guard lock(store->mutex);
  std::int32_t status = ERROR_SUCCESS;
  if (!keyExists(store->db, root, folded, status)) {
    return status != ERROR_SUCCESS ? status : ERROR_FILE_NOT_FOUND;
  }
  if (!store->writable) {
    return ERROR_ACCESS_DENIED;
  }
  // Covers both tables, so a failure between the two deletes leaves neither keys without their
  // values nor values without their keys.
  Transaction tx(store->db);
  if (tx.beginStatus() != SQLITE_OK) {
    return statusFromSqlite(tx.beginStatus());
  }
  // The first comparison takes the key itself, the range its descendants. With an empty subkey the
  // values stored directly on the root go too, while the root itself continues to exist.
  const char* sqls[] = {
      "DELETE FROM keys WHERE root = ?1 AND (path = ?2 OR (path >= ?3 AND path < ?4))",
      "DELETE FROM vals WHERE root = ?1 AND (path = ?2 OR (path >= ?3 AND path < ?4))",
  };
  for (const char* sql : sqls) {
    Statement st(store->db, sql);
    if (!st.ok()) {
      return statusFromSqlite(st.prepareStatus());
    }
    st.bind(1, static_cast<int>(root));
    st.bind(2, folded);
    // Below the root itself every path lies in ["", "\xff").
    st.bind(3, folded.empty() ? std::string() : belowLow(folded));
    st.bind(4, folded.empty() ? std::string("\xff") : belowHigh(folded));
    if (int rc = st.step(); rc != SQLITE_DONE) {
      return statusFromSqlite(rc);
    }
  }
  return statusFromSqlite(tx.commit());
}

// The query returns all descendants, and the loop keeps the direct children. The cost therefore
// grows with the size of the whole subtree.
std::int32_t registryEnumSubkeys(const RegistryHandle& key, std::vector<std::u16string>& names) {
  names.clear();
  auto* store = RegistryAccess::store(key);
  if (store == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  const std::string& path = RegistryAccess::path(key);
  std::lock_guard lock(store->mutex);
  Statement st(store->db, "SELECT name FROM keys WHERE root = ?1 AND path >= ?2 AND path < ?3 ORDER BY path");
  if (!st.ok()) {
    return statusFromSqlite(st.prepareStatus());
  }
  st.bind(1, static_cast<int>(RegistryAccess::root(key)));
  st.bind(2, path.empty() ? std::string() : belowLow(path));
  st.bind(3, path.empty() ? std::string("\xff") : belowHigh(path));
  // Length of the parent path and its separator: below "software" it is 9, so "Software\Foo"
  // leaves "Foo", while "Software\Foo\Bar" leaves "Foo\Bar" and is dropped for its backslash.
  const std::size_t skip = path.empty() ? 0 : path.size() + 1;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    std::string full(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 0)));
    std::string leaf = full.substr(skip);
    if (leaf.find('\\') == std::string::npos) {
      names.push_back(utf8ToUtf16(leaf));
    }
  }
  // After an error names may hold the entries read so far, so callers should go by the status.
  return rc == SQLITE_DONE ? ERROR_SUCCESS : statusFromSqlite(rc);
}

// Does not check that the key still exists: for a deleted key the list is empty and the call
// succeeds. Names come in folded order but with their stored spelling.
std::int32_t registryEnumValues(const RegistryHandle& key, std::vector<std::u16string>& names) {
  names.clear();
  auto* store = RegistryAccess::store(key);
  if (store == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  std::lock_guard lock(store->mutex);
  Statement st(store->db, "SELECT name FROM vals WHERE root = ?1 AND path = ?2 ORDER BY fold");
  if (!st.ok()) {
    return statusFromSqlite(st.prepareStatus());
  }
  st.bind(1, static_cast<int>(RegistryAccess::root(key)));
  st.bind(2, RegistryAccess::path(key));
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    // The text belongs to the statement and changes with the next step, so it is converted right
    // away.
    names.push_back(utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)),
                                                 static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 0)))));
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : statusFromSqlite(rc);
}

}  // namespace quor::platform
