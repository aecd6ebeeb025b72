// SPDX-License-Identifier: GPL-3.0-or-later
// ThreadSanitizer builds only. Qt is not built with it, so the thread sanitizer never sees a
// QMutex being taken or given back, a QWaitCondition giving its mutex up while it waits, an
// event or a queued call crossing from one thread's loop to another's, nor a QThread or a pool's
// task ending before a wait, and takes every access ordered by one of them for a race. These stand
// in for Qt's own functions in our programs: each calls Qt's and tells the sanitizer what it did.
#include <QCoreApplication>
#include <QMutex>
#include <QObject>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <utility>

namespace {

// Qt's own definition of the function named, the next one after ours.
template <typename Function> Function qts(std::atomic<void *> &cached, const char *name) {
    void *found = cached.load(std::memory_order_acquire);
    if (!found) {
        found = dlsym(RTLD_NEXT, name);
        if (!found) {
            std::abort();
        }
        cached.store(found, std::memory_order_release);
    }
    return reinterpret_cast<Function>(found);
}

#define QT_FUNCTION(type, name)                                                                    \
    static std::atomic<void *> cached{nullptr};                                                    \
    const auto next = qts<type>(cached, name)

// Whatever a thread did before it posted an event, emitted a signal or queued a call comes before
// any event an object of ours handles after it. Coarser than Qt's own order (one queue for all),
// never finer.
char posted;

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT {
    QT_FUNCTION(void (*)(QMutex *), "_ZN6QMutex4lockEv");
    next(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT {
    QT_FUNCTION(bool (*)(QMutex *, int), "_ZN6QMutex7tryLockEi");
    const bool taken = next(this, timeout);
    if (taken) {
        __tsan_acquire(this);
    }
    return taken;
}

void QMutex::unlock() noexcept {
    QT_FUNCTION(void (*)(QMutex *), "_ZN6QMutex6unlockEv");
    __tsan_release(this);
    next(this);
}

// A QBasicMutex's contended paths; its uncontended ones are inline atomics the sanitizer sees.
void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT {
    QT_FUNCTION(void (*)(QBasicMutex *), "_ZN11QBasicMutex12lockInternalEv");
    next(this);
    __tsan_acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT {
    QT_FUNCTION(bool (*)(QBasicMutex *, int), "_ZN11QBasicMutex12lockInternalEi");
    const bool taken = next(this, timeout);
    if (taken) {
        __tsan_acquire(this);
    }
    return taken;
}

void QBasicMutex::unlockInternal() noexcept {
    QT_FUNCTION(void (*)(QBasicMutex *), "_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    next(this);
}

// The mutex is given up for the wait and taken again after it, inside Qt.
bool QWaitCondition::wait(QMutex *mutex, QDeadlineTimer deadline) {
    QT_FUNCTION(bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer),
                "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(mutex);
    const bool woken = next(this, mutex, deadline);
    __tsan_acquire(mutex);
    return woken;
}

bool QWaitCondition::wait(QMutex *mutex, unsigned long time) {
    QT_FUNCTION(bool (*)(QWaitCondition *, QMutex *, unsigned long),
                "_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(mutex);
    const bool woken = next(this, mutex, time);
    __tsan_acquire(mutex);
    return woken;
}

void QCoreApplication::postEvent(QObject *receiver, QEvent *event, int priority) {
    QT_FUNCTION(void (*)(QObject *, QEvent *, int),
                "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    __tsan_release(&posted);
    next(receiver, event, priority);
}

void QMetaObject::activate(QObject *sender, int signalIndex, void **argv) {
    QT_FUNCTION(void (*)(QObject *, int, void **), "_ZN11QMetaObject8activateEP7QObjectiPPv");
    __tsan_release(&posted);
    next(sender, signalIndex, argv);
    __tsan_release(&posted);
}

void QMetaObject::activate(QObject *sender, const QMetaObject *meta, int localSignalIndex,
                           void **argv) {
    QT_FUNCTION(void (*)(QObject *, const QMetaObject *, int, void **),
                "_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    __tsan_release(&posted);
    next(sender, meta, localSignalIndex, argv);
    __tsan_release(&posted);
}

void QMetaObject::activate(QObject *sender, int signalOffset, int localSignalIndex, void **argv) {
    QT_FUNCTION(void (*)(QObject *, int, int, void **), "_ZN11QMetaObject8activateEP7QObjectiiPPv");
    __tsan_release(&posted);
    next(sender, signalOffset, localSignalIndex, argv);
    __tsan_release(&posted);
}

namespace {

// A queued functor, handed to Qt in a wrapper: it runs and goes on whichever thread, after what
// the poster did before posting it, and its end comes after its run.
class orderedSlot : public QtPrivate::QSlotObjectBase {
public:
    explicit orderedSlot(QtPrivate::QSlotObjectBase *inner)
        : QSlotObjectBase(&orderedSlot::impl), inner(inner) {}

private:
    static void impl(int which, QSlotObjectBase *self, QObject *receiver, void **args, bool *ret) {
        auto *ordered = static_cast<orderedSlot *>(self);
        __tsan_acquire(&posted);
        if (which == Call) {
            ordered->inner->call(receiver, args);
            __tsan_release(&posted);
        } else if (which == Destroy) {
            ordered->inner->destroyIfLastRef();
            delete ordered;
        } else {
            ordered->inner->compare(args);
            (void)ret;
        }
    }

    QtPrivate::QSlotObjectBase *inner;
};

} // namespace

bool QMetaObject::invokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot,
                                   Qt::ConnectionType type, void *ret) {
    QT_FUNCTION(bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *),
                "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14"
                "ConnectionTypeEPv");
    // Qt owns what it is given and drops it when done; the wrapper owns the functor.
    auto *ordered = new orderedSlot(slot);
    __tsan_release(&posted);
    return next(object, ordered, type, ret);
}

// Every object of ours that leaves its events to QObject reaches this through its vtable.
bool QObject::event(QEvent *event) {
    QT_FUNCTION(bool (*)(QObject *, QEvent *), "_ZN7QObject5eventEP6QEvent");
    __tsan_acquire(&posted);
    const bool handled = next(this, event);
    // Qt deletes the event after this: whatever the poster made of it before it returned.
    __tsan_acquire(&posted);
    __tsan_release(&posted);
    return handled;
}

// Qt's threads are detached and joined through its own locks, which the sanitizer does not see
// (tsan.supp leaves out what Qt's code calls): a thread's end, and the objects it deleted on its
// way out, come before whatever follows a wait() that saw it end.
void QThread::start(Priority priority) {
    QT_FUNCTION(void (*)(QThread *, Priority), "_ZN7QThread5startENS_8PriorityE");
    // Emitted on the thread itself as it ends; once for every start.
    connect(
        this, &QThread::finished, this, [this] { __tsan_release(this); }, Qt::DirectConnection);
    next(this, priority);
}

namespace {

bool joined(QThread *thread, bool ended) {
    if (ended) {
        __tsan_acquire(thread);
        // What its deferred deletes did after finished().
        __tsan_acquire(&posted);
    }
    return ended;
}

} // namespace

bool QThread::wait(QDeadlineTimer deadline) {
    QT_FUNCTION(bool (*)(QThread *, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    return joined(this, next(this, deadline));
}

bool QThread::wait(unsigned long time) {
    QT_FUNCTION(bool (*)(QThread *, unsigned long), "_ZN7QThread4waitEm");
    return joined(this, next(this, time));
}

// A pool's task, and the end of what it captured, come before the pool's waitForDone() and its
// destruction.
void QThreadPool::start(std::function<void()> functionToRun, int priority) {
    QT_FUNCTION(void (*)(QThreadPool *, std::function<void()>, int),
                "_ZN11QThreadPool5startESt8functionIFvvEEi");
    std::function<void()> ordered = [pool = this, run = std::move(functionToRun)]() mutable {
        __tsan_acquire(&posted);
        run();
        run = nullptr;
        __tsan_release(pool);
    };
    // After the wrapper is made: the pool's thread reads it.
    __tsan_release(&posted);
    next(this, std::move(ordered), priority);
}

bool QThreadPool::waitForDone(int msecs) {
    QT_FUNCTION(bool (*)(QThreadPool *, int), "_ZN11QThreadPool11waitForDoneEi");
    const bool done = next(this, msecs);
    if (done) {
        __tsan_acquire(this);
    }
    return done;
}

// The destructor waits for every task inside Qt. A destructor cannot stand in for Qt's under its
// own name, so these take the names of the two that a member's or a variable's end calls.
extern "C" void tsanPoolEnd(QThreadPool *pool) __asm__("_ZN11QThreadPoolD1Ev");
extern "C" void tsanPoolBaseEnd(QThreadPool *pool) __asm__("_ZN11QThreadPoolD2Ev");

extern "C" void tsanPoolEnd(QThreadPool *pool) {
    QT_FUNCTION(void (*)(QThreadPool *), "_ZN11QThreadPoolD1Ev");
    next(pool);
    __tsan_acquire(pool);
}

extern "C" void tsanPoolBaseEnd(QThreadPool *pool) {
    QT_FUNCTION(void (*)(QThreadPool *), "_ZN11QThreadPoolD2Ev");
    next(pool);
    __tsan_acquire(pool);
}
