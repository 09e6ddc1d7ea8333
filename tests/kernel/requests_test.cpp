/*
 * Exercises the life of a request, from callDriver through a driver's dispatch routine to its
 * single completion. A small test driver answers some control codes at once, parks others in a
 * queue and passes others to a worker thread, so the tests can reach the synchronous, pending and
 * cancelled outcomes. Handles, device deletion, open checks and driver unload are covered too,
 * because each of them decides what becomes of requests or devices still in use. The queue tests
 * work on RequestQueue directly, without a driver.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/sync.h"

using namespace quor::kernel;

namespace {

constexpr std::uint32_t kEcho = ctlCode(0x8000, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t kPend = ctlCode(0x8000, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t kOverflow = ctlCode(0x8000, 3, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t kFail = ctlCode(0x8000, 4, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::uint32_t kWorker = ctlCode(0x8000, 5, METHOD_BUFFERED, FILE_ANY_ACCESS);

// State of one device, reached from dispatch routines, the worker thread and the tests. The
// counters are atomic and note() takes a lock for that reason. The worker is declared after the
// queues, so it is destroyed before them.
struct TestExtension : DeviceExtension {
  RequestQueue pending;  // requests parked until cancelled
  RequestQueue work;     // served by the worker
  WorkerThread worker;
  std::atomic<int> creates{0}, closes{0};
  std::vector<std::string> log;
  std::mutex logLock;
  void note(std::string what) {
    std::lock_guard lock(logLock);
    log.push_back(std::move(what));
  }
};

// A driver with one device, "\Device\Test", linked as "\DosDevices\Test": it answers echo and
// overflow at once, parks kPend requests, and hands kWorker requests to a worker thread that
// reverses the buffer.
[[nodiscard]] NtStatus testDriverEntry(DriverObject& driver) {
  Kernel& kernel = driver.kernel();
  std::shared_ptr<DeviceObject> device;
  // The device takes ownership of the extension; the raw pointer fetched below is good only as
  // long as the device keeps it.
  NtStatus status = kernel.createDevice(driver, "\\Device\\Test", FILE_DEVICE_UNKNOWN, 0, false,
                                        std::make_unique<TestExtension>(), &device);
  if (!ntSuccess(status)) return status;
  auto* ext = device->extensionAs<TestExtension>();
  status = ext->worker.start([ext] {
    // Drains the queue on each wake-up, since several inserts may be answered by a single run.
    while (auto request = ext->work.next()) {
      auto buffer = request->buffer();
      // Input and output share one buffer, so the reversal happens in place. Only the input's
      // length is reversed, as the buffer may be longer than the input.
      std::reverse(buffer.begin(), buffer.begin() + request->inputLength());
      request->complete(STATUS_SUCCESS, request->inputLength());
    }
  });
  if (!ntSuccess(status)) return status;
  status = kernel.objects().createSymbolicLink("\\DosDevices\\Test", "\\Device\\Test");
  if (!ntSuccess(status)) return status;
  // Has to be cleared before anyone can open the device: until then openDevice answers
  // STATUS_NO_SUCH_DEVICE, as the Init device below shows.
  device->clearFlags(DO_DEVICE_INITIALIZING);

  driver.setDispatch(MajorFunction::Create, [](DeviceObject& d, Request& r) {
    auto* e = d.extensionAs<TestExtension>();
    ++e->creates;
    e->note("create");
    r.complete(STATUS_SUCCESS, FILE_OPENED);
    return STATUS_SUCCESS;
  });
  driver.setDispatch(MajorFunction::Close, [](DeviceObject& d, Request& r) {
    auto* e = d.extensionAs<TestExtension>();
    ++e->closes;
    e->note("close");
    r.complete(STATUS_SUCCESS);
    return STATUS_SUCCESS;
  });
  // Each branch either completes the request itself and returns the same status, or hands it to a
  // queue and returns what insert() said.
  driver.setDispatch(MajorFunction::DeviceControl, [](DeviceObject& d, Request& r) -> NtStatus {
    auto* e = d.extensionAs<TestExtension>();
    switch (r.ioControlCode()) {
      case kEcho:
        // The input already lies in the shared buffer, so echoing only means reporting a length: 5
        // bytes in and room for 3 gives 3.
        r.complete(STATUS_SUCCESS, std::min(r.inputLength(), r.outputLength()));
        return STATUS_SUCCESS;
      case kOverflow: {
        auto out = r.buffer();
        // Writes at most 4 bytes and never more than the caller has room for; an output length of
        // 2 gives A0 A1.
        for (std::size_t i = 0; i < std::min<std::size_t>(r.outputLength(), 4); ++i) out[i] = 0xA0 + i;
        r.complete(STATUS_BUFFER_OVERFLOW, std::min<std::uint32_t>(r.outputLength(), 4));
        return STATUS_BUFFER_OVERFLOW;
      }
      case kFail:
        // Writes a byte and reports a length of 1 along with an error status, so the test can show
        // that such output is withheld. It needs a buffer of at least one byte.
        r.buffer()[0] = 0x55;
        r.complete(STATUS_WRONG_PASSWORD, 1);
        return STATUS_WRONG_PASSWORD;
      case kPend:
        e->note("pend");
        // The queue shares ownership, so the request outlives this call. insert() returns
        // STATUS_PENDING, or STATUS_CANCELLED when the request was cancelled earlier and has
        // therefore been completed already.
        return e->pending.insert(r.shared_from_this());
      case kWorker: {
        // Insert first, then wake: the other way round the worker could find the queue empty and
        // go back to sleep with the request left in it. Once inserted, the request may be
        // completed on the worker thread at any moment, so it is not touched again here.
        NtStatus s = e->work.insert(r.shared_from_this());
        e->worker.wake();
        return s;
      }
      default:
        r.complete(STATUS_INVALID_DEVICE_REQUEST);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
  });
  driver.unload = [](DriverObject& drv) {
    for (auto& d : drv.devices()) {
      // Every device's extension is taken to be a TestExtension, so any device a test adds to this
      // driver must carry one.
      auto* e = d->extensionAs<TestExtension>();
      // The worker stops first, so nothing is taking requests from the work queue while it is
      // emptied. Both queues are completed before the device that owns them is deleted.
      e->worker.stop();
      e->work.completeAll();
      e->pending.completeAll();
      (void)drv.kernel().objects().deleteSymbolicLink("\\DosDevices\\Test");  // unloading: no answer
      drv.kernel().deleteDevice(*d);
    }
  };
  return STATUS_SUCCESS;
}

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel.loadDriver("test", testDriverEntry, &driver), STATUS_SUCCESS);
    ASSERT_EQ(kernel.objects().lookupDevice("\\Device\\Test", &device), STATUS_SUCCESS);
    ext = device->extensionAs<TestExtension>();
  }
  // Tests rely on these values: pid 4242 must show up in the requests sent through a handle, and
  // user 1000 is the one a restricted device admits.
  Requestor user() { return Requestor::forUser(4242, UserIdentity{1000, 1000, {}}); }

  Kernel kernel;
  DriverObject* driver = nullptr;
  std::shared_ptr<DeviceObject> device;
  TestExtension* ext = nullptr;
};

TEST_F(RequestTest, SynchronousRequestsReturnOutputForSuccessAndWarningsOnly) {
  std::vector<std::uint8_t> in{1, 2, 3, 4, 5};
  RequestResult echo = kernel.deviceControl(*device, kEcho, in, 3);
  EXPECT_EQ(echo.status, STATUS_SUCCESS);
  EXPECT_EQ(echo.output, (std::vector<std::uint8_t>{1, 2, 3}));

  // A buffer overflow is a warning, not an error, so the two bytes that did fit come back with it.
  RequestResult over = kernel.deviceControl(*device, kOverflow, {}, 2);
  EXPECT_EQ(over.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(over.information, 2u);
  EXPECT_EQ(over.output, (std::vector<std::uint8_t>{0xA0, 0xA1}));

  // The driver wrote a byte and reported a length of 1, but an error status leaves the caller with
  // no output.
  RequestResult fail = kernel.deviceControl(*device, kFail, {}, 4);
  EXPECT_EQ(fail.status, STATUS_WRONG_PASSWORD);
  EXPECT_TRUE(fail.output.empty());

  // The request is completed on the worker thread, so this call has to block until then.
  RequestResult worker = kernel.deviceControl(*device, kWorker, in, 5);
  EXPECT_EQ(worker.status, STATUS_SUCCESS);
  EXPECT_EQ(worker.output, (std::vector<std::uint8_t>{5, 4, 3, 2, 1}));

  // A major function without a routine is refused, not lost.
  EXPECT_EQ(kernel.sendAndWait(*device, Request::read(0, 16)).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(RequestTest, PendingRequestCompletesThroughCallbackAndCancelCompletesItOnce) {
  auto request = Request::deviceControl(kPend, {}, 8);
  std::atomic<int> completions{0};
  request->setCompletionRoutine([&](Request&) { ++completions; });
  // callDriver returns while the request is still parked; from here on the completion routine
  // tells of its end.
  EXPECT_EQ(kernel.callDriver(*device, request), STATUS_PENDING);
  EXPECT_TRUE(request->isPending());
  EXPECT_FALSE(request->isCompleted());
  EXPECT_EQ(ext->pending.size(), 1u);

  // The request is completed inside cancel(), before it returns, so the checks below need no
  // waiting.
  EXPECT_TRUE(request->cancel());
  EXPECT_EQ(request->status(), STATUS_CANCELLED);
  EXPECT_EQ(completions.load(), 1);
  EXPECT_EQ(ext->pending.size(), 0u);
  // A second cancel finds no routine and changes nothing.
  EXPECT_FALSE(request->cancel());
  EXPECT_EQ(completions.load(), 1);
}

TEST_F(RequestTest, RequestCancelledBeforeQueueingIsCompletedCancelled) {
  auto request = Request::deviceControl(kPend, {}, 0);
  // No driver has seen the request yet, so there is no cancel routine to run. The cancellation is
  // only remembered, and the queue acts on it when the request is inserted.
  request->cancel();
  EXPECT_EQ(kernel.callDriver(*device, request), STATUS_CANCELLED);
  EXPECT_EQ(request->status(), STATUS_CANCELLED);
  EXPECT_EQ(ext->pending.size(), 0u);
}

// Consumers and cancellers race on the same requests: each request must be completed exactly
// once (a second completion aborts the process), either served or cancelled.
TEST(RequestQueueTest, CancelRaceCompletesEveryRequestExactlyOnce) {
  constexpr int kRequests = 4000;
  RequestQueue queue;
  std::vector<std::shared_ptr<Request>> requests;
  std::atomic<int> served{0}, cancelled{0};
  for (int i = 0; i < kRequests; ++i) {
    auto r = Request::deviceControl(kPend, {}, 0);
    // May run on any of the three threads, whichever completes the request, hence the atomic
    // counters.
    r->setCompletionRoutine([&](Request& done) {
      if (done.status() == STATUS_CANCELLED) {
        ++cancelled;
      } else {
        ++served;
      }
    });
    requests.push_back(r);
  }
  // Set only after the last insert. Without it the consumer could take a queue that is empty for a
  // moment as the end and leave later requests unserved.
  std::atomic<bool> inserted{false};
  std::thread producer([&] {
    // Each is queued or, cancelled before it got there, completed at once: the consumer counts both.
    for (auto& r : requests) (void)queue.insert(r);
    inserted = true;
  });
  std::thread canceller([&] {
    // Runs from the newest request to the oldest, against the producer's order. The two meet on
    // the way, so some requests are cancelled before they are queued and others while they wait or
    // are being taken.
    for (int i = kRequests - 1; i >= 0; --i) requests[i]->cancel();
  });
  std::thread consumer([&] {
    for (;;) {
      if (auto r = queue.next()) {
        r->complete(STATUS_SUCCESS);
      } else if (inserted && queue.size() == 0) {
        break;
      }
    }
  });
  producer.join();
  canceller.join();
  consumer.join();
  // How many end up served or cancelled changes from run to run; only the sum is fixed at 4000.
  EXPECT_EQ(served + cancelled, kRequests);
  for (auto& r : requests) EXPECT_TRUE(r->isCompleted());
}

TEST(RequestQueueTest, NextIfStopsAtOldestLiveRequestAndSkipsOnesBeingCancelled) {
  RequestQueue queue;
  auto old1 = Request::deviceControl(kPend, {}, 0);
  auto old2 = Request::deviceControl(kPend, {}, 0);
  auto young = Request::deviceControl(kPend, {}, 0);
  // The tests use this slot as an age: 1 and 2 pass the filter below, 9 does not.
  old1->driverContext[0] = 1;
  old2->driverContext[0] = 2;
  young->driverContext[0] = 9;
  for (auto& r : {old1, old2, young}) ASSERT_EQ(queue.insert(r), STATUS_PENDING);
  // old1 is being cancelled: its cancel routine has been taken but has not run yet.
  old1->setCancelRoutine(nullptr);
  auto before5 = [](const Request& r) { return r.driverContext[0] < 5; };
  // old1 is passed over because its cancel routine is gone, which leaves old2 as the oldest live
  // request.
  EXPECT_EQ(queue.nextIf(before5), old2);
  // young is now the oldest live request and 9 < 5 is false, so nothing is returned and young
  // keeps its place.
  EXPECT_EQ(queue.nextIf(before5), nullptr);
  EXPECT_EQ(queue.size(), 2u);  // old1 (left to its canceller) and young (not accepted)
  // A request taken from the queue is the taker's to complete; for old1 the test plays the
  // canceller that had claimed it.
  old2->complete(STATUS_SUCCESS);
  old1->complete(STATUS_CANCELLED);
}

TEST(RequestDeathTest, CompletingTwiceTerminates) {
  auto request = Request::flush();
  request->complete(STATUS_SUCCESS);
  // The second completion aborts the process, so it runs in the child that the death check
  // creates.
  EXPECT_DEATH(request->complete(STATUS_SUCCESS), "completed twice");
}

TEST_F(RequestTest, ClosingHandleCancelsItsOutstandingRequestsThenSendsClose) {
  std::shared_ptr<FileObject> a, b;
  ASSERT_EQ(kernel.openDevice("\\\?\?\\test", user(), &a), STATUS_SUCCESS);
  ASSERT_EQ(kernel.openDevice("\\DosDevices\\TEST", user(), &b), STATUS_SUCCESS);
  EXPECT_EQ(ext->creates.load(), 2);
  EXPECT_EQ(device->openHandles(), 2u);

  auto onA = Request::deviceControl(kPend, {}, 0);
  auto onB = Request::deviceControl(kPend, {}, 0);
  EXPECT_EQ(kernel.callDriver(a, onA), STATUS_PENDING);
  EXPECT_EQ(kernel.callDriver(b, onB), STATUS_PENDING);
  // The requests were built without a requestor; sending them through the handle filled in the one
  // that opened it.
  EXPECT_EQ(onA->requestor().pid, 4242);
  EXPECT_EQ(onA->requestor().mode, RequestorMode::User);

  // Cancels what was sent through a, then sends the close request.
  kernel.closeHandle(a);
  EXPECT_EQ(onA->status(), STATUS_CANCELLED);
  EXPECT_FALSE(onB->isCompleted());  // the other handle's request is untouched
  EXPECT_EQ(ext->closes.load(), 1);
  EXPECT_EQ(ext->log.back(), "close");  // close came after the cancellation, not before

  b->cancelOutstanding();  // CancelIo
  EXPECT_EQ(onB->status(), STATUS_CANCELLED);
  kernel.closeHandle(b);
  // Were it not ignored, the driver would see a third close and the count of open handles would
  // drop once too often.
  kernel.closeHandle(b);  // a second close of the same handle is ignored
  EXPECT_EQ(ext->closes.load(), 2);
  EXPECT_EQ(device->openHandles(), 0u);
}

TEST_F(RequestTest, DeletedDeviceStaysListedUntilItsLastHandleCloses) {
  std::shared_ptr<FileObject> handle;
  ASSERT_EQ(kernel.openDevice("\\Device\\Test", user(), &handle), STATUS_SUCCESS);
  // With a handle open, deletion happens in two stages: the name goes at once, so new opens fail,
  // while the device stays listed as pending deletion until the last handle closes.
  kernel.deleteDevice(*device);
  std::shared_ptr<FileObject> other;
  EXPECT_EQ(kernel.openDevice("\\Device\\Test", user(), &other), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(driver->devices().size(), 1u);
  EXPECT_TRUE(driver->devices()[0]->deletePending());
  kernel.closeHandle(handle);
  EXPECT_TRUE(driver->devices().empty());
}

TEST_F(RequestTest, OpenChecksAccessExclusivityAndReadiness) {
  std::shared_ptr<DeviceObject> restricted, exclusive, initialising;
  // Carries a TestExtension because the driver's unload routine expects one on each of its
  // devices.
  ASSERT_EQ(kernel.createDevice(*driver, "\\Device\\Mine", FILE_DEVICE_DISK, 0, false,
                                std::make_unique<TestExtension>(), &restricted),
            STATUS_SUCCESS);
  restricted->clearFlags(DO_DEVICE_INITIALIZING);
  restricted->restrictToUser(1000);
  ASSERT_EQ(kernel.createDevice(*driver, "\\Device\\Excl", FILE_DEVICE_DISK, 0, true, std::make_unique<TestExtension>(),
                                &exclusive),
            STATUS_SUCCESS);
  exclusive->clearFlags(DO_DEVICE_INITIALIZING);
  ASSERT_EQ(kernel.createDevice(*driver, "\\Device\\Init", FILE_DEVICE_DISK, 0, false,
                                std::make_unique<TestExtension>(), &initialising),
            STATUS_SUCCESS);
  // Names are compared without regard to case, so this collides with \Device\Mine.
  EXPECT_EQ(kernel.createDevice(*driver, "\\device\\MINE", FILE_DEVICE_DISK, 0, false, nullptr, nullptr),
            STATUS_OBJECT_NAME_COLLISION);

  std::shared_ptr<FileObject> h;
  auto other = Requestor::forUser(1, UserIdentity{1001, 1001, {}});
  // User 0 gets past the restriction to user 1000, while user 1001 is refused.
  auto root = Requestor::forUser(1, UserIdentity{0, 0, {}});
  EXPECT_EQ(kernel.openDevice("\\Device\\Mine", other, &h), STATUS_ACCESS_DENIED);
  ASSERT_EQ(kernel.openDevice("\\Device\\Mine", root, &h), STATUS_SUCCESS);
  kernel.closeHandle(h);
  ASSERT_EQ(kernel.openDevice("\\Device\\Mine", user(), &h), STATUS_SUCCESS);
  kernel.closeHandle(h);

  ASSERT_EQ(kernel.openDevice("\\Device\\Excl", user(), &h), STATUS_SUCCESS);
  std::shared_ptr<FileObject> second;
  // Exclusive means one open handle at a time, even for the same user; closing the first makes
  // room for another.
  EXPECT_EQ(kernel.openDevice("\\Device\\Excl", user(), &second), STATUS_ACCESS_DENIED);
  kernel.closeHandle(h);
  ASSERT_EQ(kernel.openDevice("\\Device\\Excl", user(), &second), STATUS_SUCCESS);
  kernel.closeHandle(second);

  // The device exists, but its initializing flag was never cleared, which is a different answer
  // from a name that does not exist.
  EXPECT_EQ(kernel.openDevice("\\Device\\Init", user(), &h), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(kernel.openDevice("\\Device\\Nothing", user(), &h), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(KernelTest, FailedDriverEntryLeavesNoDeviceOrDriver) {
  Kernel kernel;
  bool unloadRan = false;
  NtStatus status = kernel.loadDriver("broken", [&](DriverObject& driver) {
    EXPECT_EQ(kernel.createDevice(driver, "\\Device\\Half", FILE_DEVICE_UNKNOWN, 0, false, nullptr, nullptr),
              STATUS_SUCCESS);
    // Set before the entry routine fails, to show that loadDriver does not call it then. The
    // kernel removes the half-made device by itself.
    driver.unload = [&](DriverObject&) { unloadRan = true; };
    return STATUS_INSUFFICIENT_RESOURCES;
  });
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(unloadRan);
  EXPECT_TRUE(kernel.drivers().empty());
  std::shared_ptr<DeviceObject> d;
  EXPECT_EQ(kernel.objects().lookupDevice("\\Device\\Half", &d), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RequestTest, UnloadRunsOnceAndCompletesParkedRequests) {
  auto parked = Request::deviceControl(kPend, {}, 0);
  ASSERT_EQ(kernel.callDriver(*device, parked), STATUS_PENDING);
  // The driver's unload routine completes the parked request as cancelled. The driver is gone
  // afterwards, so the fixture's driver and ext pointers must not be used again.
  kernel.unloadDriver(*driver);
  EXPECT_EQ(parked->status(), STATUS_CANCELLED);
  EXPECT_TRUE(kernel.drivers().empty());
}

}  // namespace
