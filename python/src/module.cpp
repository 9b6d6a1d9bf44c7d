// kestmotion: the shipped library for Python, through its public header and
// the host layer. The library's callbacks run on its worker threads and
// never touch the interpreter: they queue events (session.h), which reach
// Python on the thread that calls process(), wait(), close() or events().
// Every call into the library runs without the interpreter's lock, and the
// calls of one processor are serialised: another thread's call waits.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KestMotionDetect.h"
#include "region_map.h"
#include "session.h"

namespace py = pybind11;

namespace kest_python {
namespace {

// Frames up to this many pixels a side, as kest-motion takes them.
const uint32_t kLargestFrameSide = 32768;
// Events held for the host by default: far more than three regions give
// between two calls, and a few megabytes at most with their reports.
const size_t kDefaultQueueSize = 1024;

// The package's exceptions and its warning, made when the module is imported
// (and kept by it).
PyObject* g_error = nullptr;
// These pointers are filled by the module's init code before the translator is registered, so
// TranslateFailures and WarnOfDrops can use them without a null check.
PyObject* g_libraryError = nullptr;
PyObject* g_regionError = nullptr;
PyObject* g_closedError = nullptr;
PyObject* g_droppedWarning = nullptr;

// Turns the host layer's C++ failures into the package's Python exceptions. pybind11 calls it with
// the exception that left a bound function. A type not caught below escapes from the rethrow and
// goes on to the translators registered before this one, which is how py::value_error and the like
// still reach Python.
void TranslateFailures(std::exception_ptr thrown)
{
    try {
        // Rethrowing an empty exception_ptr is undefined, hence the test.
        if (thrown)
            std::rethrow_exception(thrown);
    } catch (const LibraryFailure& failure) {
        // The type is called to make an instance first, because the result code and its name must
        // hang on the object that is raised. PyErr_SetString, enough for the two failures below,
        // would leave no place for them. The global keeps its own reference, so the type is
        // borrowed here.
        py::object error = py::reinterpret_borrow<py::object>(g_libraryError)(failure.what());
        error.attr("code") = failure.code;
        error.attr("name") = ResultName(failure.code);
        PyErr_SetObject(g_libraryError, error.ptr());
    } catch (const RegionFailure& failure) {
        PyErr_SetString(g_regionError, failure.what());
    } catch (const ClosedFailure& failure) {
        PyErr_SetString(g_closedError, failure.what());
    }
}

// ---- Events -----------------------------------------------------------------

struct Event {
    // The Python-side copy of a MotionEvent. It holds Python objects, so it may be made, copied
    // and destroyed only while the interpreter's lock is held; worker threads deal in MotionEvent
    // instead.
    int32_t region = 0;
    bool motion = false;
    int64_t ticks = 0;
    // None is the value ToPython leaves in these four when the frame is no longer known or the
    // library gave no report.
    py::object frame = py::none();
    py::object blocks = py::none();
    py::object failing = py::none();
    py::object box = py::none();
    bool complete = false;

    // A quotient in double: 15,000,000 ticks of 100 ns give 1.5. Code that needs the exact time
    // compares ticks.
    double Seconds() const { return double(ticks) / double(VP_TICKS_PER_SECOND); }
    std::string Repr() const
    {
        // The time goes through Python's own repr of a float, which gives the shortest text that
        // reads back to the same value; std::to_string would cut it to six decimals.
        std::string text = "Event(region=" + std::to_string(region) +
                           ", state=" + (motion ? "'motion'" : "'still'") +
                           ", time=" + py::repr(py::float_(Seconds())).cast<std::string>() +
                           ", frame=" + py::repr(frame).cast<std::string>();
        // Without a report both parts are left out. A report that found nothing still shows, as
        // failing=0, box=None.
        if (!failing.is_none())
            text += ", failing=" + py::repr(failing).cast<std::string>() +
                    ", box=" + py::repr(box).cast<std::string>();
        return text + ")";
    }
};

// Spreads the report's flat list of blocks over a rows x columns array. Blocks are numbered row by
// row: in a grid 10 columns wide, row 2, column 3 is block 2 * 10 + 3 = 23. The row is widened to
// 64 bits before it is multiplied.
py::object BlocksArray(const MotionEvent& event)
{
    py::array_t<bool> blocks({size_t(event.rows), size_t(event.columns)});
    auto cells = blocks.mutable_unchecked<2>();
    for (uint32_t row = 0; row < event.rows; ++row)
        for (uint32_t column = 0; column < event.columns; ++column)
            cells(row, column) = event.blocks.Failed(uint64_t(row) * event.columns + column);
    return std::move(blocks);
}

// Makes the Python event from a queued one. It creates Python objects, so its callers, Deliver and
// Events, run it with the interpreter's lock held.
Event ToPython(const MotionEvent& queued)
{
    Event event;
    event.region = queued.regionId;
    event.motion = queued.motion;
    event.ticks = queued.ticks;
    // Left as None otherwise; the sort key that stood in for an unknown frame is not passed on as
    // if it were the frame.
    if (queued.frameKnown)
        event.frame = py::int_(queued.frame);
    if (queued.reported) {
        const kest_tool::FailingBlocks& b = queued.blocks;
        event.blocks = BlocksArray(queued);
        event.failing = py::int_(b.failing);
        // With no failing block there is no rectangle to name, so the box stays None although the
        // report exists.
        if (b.failing)
            event.box = py::make_tuple(b.box.column0, b.box.row0, b.box.column1, b.box.row1);
        event.complete = b.complete;
    }
    return event;
}

// Warns of the events dropped since the last warning. Both callers run it before they take events
// from the queue: if the warning is raised as an exception, the queued events are still there for
// the next call.
void WarnOfDrops(EventQueue& queue)
{
    // Reading the count also marks these drops as told, so two drops now and one later give
    // warnings of 2 and of 1, not of 2 and of 3. The queue's total is untouched.
    const uint64_t dropped = queue.TakeUntoldDrops();
    if (dropped == 0)
        return;
    const std::string message = std::to_string(dropped) + " event" + (dropped == 1 ? "" : "s") +
                                " dropped: the queue of " + std::to_string(queue.Capacity()) +
                                " was full (take them more often, or give a larger queue_size)";
    // A negative result means that the warning filters turned the warning into an exception, which
    // is already set and has to be passed on.
    if (PyErr_WarnEx(g_droppedWarning, message.c_str(), 2) < 0)
        throw py::error_already_set();
}

// ---- Frames and times ----------------------------------------------------

enum class FrameKind { kYuy2, kLuma, kBgr };

struct FrameView {
    // One frame as the library is to read it: the address and spacing of its rows, with the array
    // that owns them.
    FrameKind kind = FrameKind::kYuy2;
    py::array array; // kept while the library reads it
    // Points into the memory of array, so it is valid only as long as this view, or another
    // reference to that array, lives.
    const uint8_t* data = nullptr;
    ptrdiff_t stride = 0;
    // Bytes from the start of the first row to the end of the last row's pixels. Only the YUY2
    // call takes it.
    uint64_t length = 0;
};

// Writes a shape as Python writes a tuple: (480, 640) for two dimensions, (640,) with its comma
// for one, () for none.
std::string ShapeText(const py::array& a)
{
    std::string text = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i)
        text += (i ? ", " : "") + std::to_string(a.shape(i));
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// The frame's rows as the library reads them: bytes of a row next to each
// other, rows a positive number of bytes apart. Other layouts are copied.
bool RowsAsTheyAre(const py::array& a, py::ssize_t rowBytes, py::ssize_t pixelBytes)
{
    // A BGR image with its channels reversed by a [..., ::-1] view has a last stride of -1, and
    // one taken from a four-channel image has pixels 4 bytes apart instead of 3; both are copied.
    if (a.ndim() == 3 && (a.strides(2) != 1 || a.strides(1) != pixelBytes))
        return false;
    // A view of every second column, for instance, has samples 2 bytes apart.
    if (a.ndim() == 2 && a.strides(1) != 1)
        return false;
    // The signed comparison comes first: it turns away rows stored bottom-up (a negative stride)
    // and repeated rows (a stride of 0), so the cast sees positive values only. The upper limit is
    // there because Process passes the YUY2 stride on as 32 bits.
    return a.strides(0) >= rowBytes && uint64_t(a.strides(0)) <= UINT32_MAX;
}

// Checks a Python object against the processor's size and finds its pixel format from its shape
// alone. The interpreter's lock must be held. The result can then be read without it, through data
// and stride, while the view itself stays alive.
FrameView ViewOf(const py::handle& object, uint32_t width, uint32_t height)
{
    if (!py::isinstance<py::array>(object))
        throw py::type_error("process: the frame is a numpy array, not " +
                             py::str(py::type::of(object)).cast<std::string>());
    py::array a = py::reinterpret_borrow<py::array>(object);
    if (!a.dtype().is(py::dtype::of<uint8_t>()))
        throw py::type_error("process: frames are arrays of uint8, not " +
                             py::str(a.dtype()).cast<std::string>());
    const py::ssize_t w = width, h = height;
    FrameView view;
    py::ssize_t pixelBytes = 1;
    // The number of columns tells the two flat formats apart. For a 640x480 processor, (480, 640)
    // is luma and (480, 1280) is YUY2; as the width is at least 2, the two shapes cannot be the
    // same.
    if (a.ndim() == 2 && a.shape(0) == h && a.shape(1) == w) {
        view.kind = FrameKind::kLuma;
    } else if (a.ndim() == 2 && a.shape(0) == h && a.shape(1) == 2 * w) {
        view.kind = FrameKind::kYuy2;
    } else if (a.ndim() == 3 && a.shape(0) == h && a.shape(1) == w && a.shape(2) == 2) {
        view.kind = FrameKind::kYuy2;
        // Needed for three dimensions only: for flat YUY2 the layout check looks at single bytes
        // and ignores this value.
        pixelBytes = 2;
    } else if (a.ndim() == 3 && a.shape(0) == h && a.shape(1) == w && a.shape(2) == 3) {
        view.kind = FrameKind::kBgr;
        pixelBytes = 3;
    } else {
        const std::string H = std::to_string(h), W = std::to_string(w);
        throw py::value_error("process: a " + W + "x" + H + " processor takes frames of shape (" +
                              H + ", " + W + ") (luma), (" + H + ", " + std::to_string(2 * w) +
                              ") or (" + H + ", " + W + ", 2) (YUY2), or (" + H + ", " + W +
                              ", 3) (BGR), not " + ShapeText(a));
    }
    // Bytes of pixels in a row, without padding: at a width of 640 that is 640 for luma, 1280 for
    // YUY2 and 1920 for BGR.
    const py::ssize_t rowBytes = view.kind == FrameKind::kLuma  ? w
                                 : view.kind == FrameKind::kBgr ? 3 * w
                                                                : 2 * w;
    if (!RowsAsTheyAre(a, rowBytes, pixelBytes))
        a = py::module_::import("numpy").attr("ascontiguousarray")(a);
    // Data, stride and the reference are all read after the possible copy. Taken before it, they
    // would describe the caller's array, whose layout has just been found unsuitable.
    view.array = a;
    view.data = static_cast<const uint8_t*>(a.data());
    view.stride = a.strides(0);
    // The last row counts without its padding, since the memory may end at its last pixel. A
    // 640x480 YUY2 frame with rows 1536 bytes apart has 479 * 1536 + 1280 = 737,024 bytes.
    view.length = uint64_t(h - 1) * uint64_t(view.stride) + uint64_t(rowBytes);
    return view;
}

// Gives the frame's time in ticks from exactly one of the two arguments; both together, or
// neither, is a TypeError.
int64_t TicksOf(const py::object& time, const py::object& ticks)
{
    if (!ticks.is_none()) {
        if (!time.is_none())
            throw py::type_error("process: give the frame's time or its ticks, not both");
        // In Python a bool is an int, so True would otherwise pass as tick 1.
        if (!py::isinstance<py::int_>(ticks) || py::isinstance<py::bool_>(ticks))
            throw py::type_error("process: ticks is an int (100-ns units)");
        try {
            // Python's integers have no limit; one that does not fit in 64 signed bits fails the
            // cast and becomes a ValueError.
            return ticks.cast<int64_t>();
        } catch (const py::cast_error&) {
            throw py::value_error("process: ticks beyond 64 bits");
        }
    }
    if (time.is_none())
        throw py::type_error("process: the frame's time is needed: time (seconds) or ticks");
    // Python's float() takes both of these, True as 1.0 and the text "1.5" as 1.5, so they have to
    // be refused by name before the conversion.
    if (py::isinstance<py::bool_>(time) || py::isinstance<py::str>(time))
        throw py::type_error("process: time is a number of seconds");
    const double seconds = py::float_(time).cast<double>();
    const double scaled = seconds * double(VP_TICKS_PER_SECOND);
    // llround has no defined result for a value outside 64 bits. The limit lies a little below
    // 2^63, about 9.223e18, so a double that passes also fits after rounding. NaN and the
    // infinities fail the first test.
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18)
        throw py::value_error("process: time " + py::repr(time).cast<std::string>() +
                              " s is not a finite time within 64 bits of ticks");
    // Rounds to the nearest tick: frame 1 at 30 frames a second is 333,333.33 ticks and becomes
    // 333,333.
    return std::llround(scaled);
}

// ---- Regions --------------------------------------------------------------

bool IsSwitchKey(const std::string& key)
{
    // Keys are compared in their hyphenated form, so RegionText replaces the underscores before it
    // asks.
    return key == "edge" || key == "light" || key == "every-block" || key == "mean" ||
           key == "half-pixel";
}

// Writes one keyword's value as the region text spells it. It does not judge the value: what has
// no special form here goes through str() and is left to the parser.
std::string ValueText(const std::string& key, const py::handle& value)
{
    // For a key that is no switch a bool falls through to str(), so hold=True reaches the parser
    // as "True" and not as "on".
    if (py::isinstance<py::bool_>(value) && IsSwitchKey(key))
        return value.cast<bool>() ? "on" : "off";
    const bool sequence = py::isinstance<py::tuple>(value) || py::isinstance<py::list>(value);
    // block=(32, 32) becomes 32x32 and rect=(0, 0, 3, 2) becomes 0:0:3:2. The number of parts is
    // not checked here.
    if (sequence && (key == "block" || key == "rect")) {
        std::string text;
        for (const py::handle& part : value) {
            if (!text.empty())
                text += key == "block" ? "x" : ":";
            text += py::str(part).cast<std::string>();
        }
        return text;
    }
    // Path objects are turned into text by os.fspath, the conversion Python's own file functions
    // use.
    if (key == "map" && py::hasattr(value, "__fspath__"))
        return py::str(py::module_::import("os").attr("fspath")(value)).cast<std::string>();
    return py::str(value).cast<std::string>();
}

// The keys as kest-motion's --region text, in the order given, after the
// text: min_blocks is min-blocks, a switch takes True or False, a block size
// and a rectangle also a tuple. The host layer's parser checks them all, so
// that every message is the tool's.
std::string RegionText(const py::object& text, const py::kwargs& keys)
{
    // For example, the text "id=1" with min_blocks=2 and edge=False gives
    // "id=1,min-blocks=2,edge=off".
    std::string out;
    if (!text.is_none()) {
        if (!py::isinstance<py::str>(text))
            throw py::type_error("add_region: the region is text such as 'id=1,interval=200'");
        out = text.cast<std::string>();
    }
    for (const auto& item : keys) {
        std::string key = py::str(item.first).cast<std::string>();
        for (char& c : key)
            c = c == '_' ? '-' : c;
        const std::string value = ValueText(key, item.second);
        // The comma separates settings, so one inside a value would be read as the start of
        // another key. The failure reaches Python as RegionError.
        if (value.find(',') != std::string::npos)
            throw RegionFailure(key + "=" + value + ": a value holds no ','");
        if (!out.empty() || !text.is_none())
            out += ',';
        out += key + "=" + value;
    }
    return out;
}

struct Region {
    // Held by value: a Region has no link to its Processor, and what it shows is the state at the
    // time it was made.
    AddedRegion added;

    const kest_tool::RegionOptions& Options() const { return added.options; }
    py::object Rect() const
    {
        const kest_tool::RegionOptions& o = Options();
        // None tells a region given no rectangle from one whose rectangle was given.
        if (!o.hasRect)
            return py::none();
        return py::make_tuple(o.rect.column0, o.rect.row0, o.rect.column1, o.rect.row1);
    }
    py::object Map() const
    {
        // Both branches need one common type, which is why None is wrapped as a py::object.
        return Options().mapPath.empty() ? py::object(py::none()) : py::str(Options().mapPath);
    }
};

// ---- The processor ---------------------------------------------------------

class Processor {
public:
    // MakeProcessor runs this without the interpreter's lock, so the handler it passes is an empty
    // object: moving or destroying that touches no reference count.
    Processor(uint32_t width, uint32_t height, bool lossless, size_t queueSize, py::object onEvent)
        : session(width, height, lossless, queueSize), handler(std::move(onEvent))
    {
    }

    // The lock is released for the body alone. It is held again when the members are destroyed,
    // which the handler needs, because dropping its reference is work for the interpreter.
    ~Processor()
    {
        // Deleting the processor waits for its workers, which never need
        // the interpreter.
        py::gil_scoped_release unlocked;
        session.Close();
    }

    // One call at a time per processor: a call from another thread waits,
    // without the interpreter's lock. (A call from the thread that holds the
    // processor, which only its own event handler can make, is refused
    // before, by CheckNotFromHandler.)
    class Call {
    public:
        // Holds the processor for the length of one bound call. Construct it after
        // CheckNotFromHandler and with the interpreter's lock held.
        explicit Call(Processor& p, bool closedAllowed = false) : processor(p)
        {
            {
                // The interpreter's lock must be given up before waiting here. The thread that
                // holds the processor needs that lock to finish its call; if this one kept it
                // while waiting, neither could go on.
                py::gil_scoped_release unlocked;
                processor.callMutex.lock();
            }
            // Set once the mutex is held, so that it names the thread whose call is running.
            processor.owner.store(std::this_thread::get_id());
            // Tested after the wait, because the call waited for may have been close().
            if (processor.closed && !closedAllowed) {
                // A constructor that throws has no destructor run for its object, so the mutex has
                // to be given back by hand.
                Release();
                throw ClosedFailure();
            }
        }
        ~Call() { Release(); }
        // A copy would unlock the mutex a second time.
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        void Release()
        {
            if (!held)
                return;
            held = false;
            // Cleared before the mutex is unlocked. The other way round, the next caller could
            // already have stored its own id, and this line would wipe it out.
            processor.owner.store(std::thread::id());
            processor.callMutex.unlock();
        }
        Processor& processor;
        bool held = true;
    };

    // Refuses a call made by the thread that is already inside one. Such a call would wait in Call
    // for a std::mutex that its own thread holds. It therefore has to come before the Call in each
    // method that makes one.
    void CheckNotFromHandler(const char* what)
    {
        // No lock is needed for this test: other threads store their own ids or the empty one, so
        // a match can only come from this thread's own Call.
        if (owner.load() == std::this_thread::get_id()) {
            PyErr_SetString(g_error, (std::string("Processor.") + what +
                                      ": called from the processor's own on_event handler, "
                                      "which runs inside a call of the processor")
                                         .c_str());
            throw py::error_already_set();
        }
    }

    Region AddRegion(const py::object& text, const py::kwargs& keys)
    {
        CheckNotFromHandler("add_region");
        // Nothing given at all is a case of its own and goes to AddDefaultRegion; an empty text
        // that was passed explicitly goes to the parser instead.
        const bool defaults = text.is_none() && keys.empty();
        // Built before the processor is taken: it reads Python objects, which needs the
        // interpreter's lock, and a bad argument is then refused without waiting for another
        // thread's call.
        const std::string regionText = RegionText(text, keys);
        Call call(*this);
        AddedRegion added;
        {
            py::gil_scoped_release unlocked;
            // Only C++ values are used while the lock is released. If the session throws, leaving
            // the block takes the lock back before the exception is translated.
            added = defaults ? session.AddDefaultRegion() : session.AddRegion(regionText);
        }
        // Stands outside the block above because a warning runs Python code and needs the
        // interpreter's lock.
        if (added.optionsMissing &&
            PyErr_WarnEx(PyExc_RuntimeWarning,
                         "this library has no detection options (it answers 1 to "
                         "VP_PARAM_REGION_OPTIONS): the region decides by its contract",
                         1) < 0)
            throw py::error_already_set();
        return Region{added};
    }

    void RemoveRegion(int32_t id)
    {
        CheckNotFromHandler("remove_region");
        Call call(*this);
        // Declared after call and so destroyed before it: the interpreter's lock is taken back
        // first, then the processor is given up.
        py::gil_scoped_release unlocked;
        session.RemoveRegion(id);
    }

    py::tuple Regions()
    {
        std::vector<AddedRegion> list = session.Regions();
        py::tuple regions(list.size());
        for (size_t i = 0; i < list.size(); ++i)
            regions[i] = py::cast(Region{list[i]});
        return regions;
    }

    // Checks the arguments, hands the frame to the session without the interpreter's lock, then
    // runs the handler. If the session's call throws, Deliver is not reached and events already
    // queued stay queued.
    void Process(const py::object& frame, const py::object& time, const py::object& ticks)
    {
        CheckNotFromHandler("process");
        // Done before waiting for the processor, as a bad time can be refused at once.
        const int64_t t = TicksOf(time, ticks);
        Call call(*this);
        // Stays in scope until the session's call has returned, which keeps the array's memory
        // alive even if the caller drops its own reference.
        const FrameView view = ViewOf(frame, session.Width(), session.Height());
        // The work reads the view's plain fields and leaves view.array alone, since it runs
        // without the interpreter's lock.
        RunUnlocked([&](const InterruptCheck& interrupted) {
            switch (view.kind) {
            case FrameKind::kYuy2:
                // The narrowing loses nothing: RowsAsTheyAre lets through strides up to 32 bits,
                // and a copied YUY2 frame has rows of at most 2 * 32768 bytes.
                session.ProcessYuy2(view.data, view.length, uint32_t(view.stride), t, interrupted);
                break;
            case FrameKind::kLuma:
                session.ProcessLuma(view.data, view.stride, t, interrupted);
                break;
            case FrameKind::kBgr:
                session.ProcessBgr(view.data, view.stride, t, interrupted);
                break;
            }
        });
        Deliver();
    }

    // Hands the session a timeout in whole milliseconds and delivers what is queued afterwards,
    // whether or not the time ran out.
    bool Wait(const py::object& timeout)
    {
        CheckNotFromHandler("wait");
        uint32_t timeoutMs = VP_WAIT_FOREVER;
        if (!timeout.is_none()) {
            const double seconds = py::float_(timeout).cast<double>();
            // Written as a negation so that NaN, for which each comparison is false, is refused
            // along with negative numbers.
            if (!(seconds >= 0))
                throw py::value_error("wait: the timeout is seconds from 0, or None");
            // Rounded up, so a short wait does not turn into a mere look: 0.0004 s becomes 1 ms,
            // while 0 stays 0 and 1.5 s is 1500. Long timeouts, infinity among them, stop one
            // short of VP_WAIT_FOREVER, which has its own meaning; the limit also keeps the
            // conversion within 32 bits.
            timeoutMs = seconds * 1000 >= double(VP_WAIT_FOREVER - 1)
                            ? VP_WAIT_FOREVER - 1
                            : uint32_t(std::ceil(seconds * 1000));
        }
        Call call(*this);
        bool done = false;
        RunUnlocked([&](const InterruptCheck& interrupted) {
            done = session.Wait(timeoutMs, interrupted);
        });
        Deliver();
        return done;
    }

    void Reset()
    {
        CheckNotFromHandler("reset");
        Call call(*this);
        py::gil_scoped_release unlocked;
        // Unlike process(), wait() and close(), this runs no handler.
        session.Reset();
    }

    void Close()
    {
        CheckNotFromHandler("close");
        // Allows a closed processor, so that a second close() arrives at the test below and
        // returns quietly instead of raising ClosedError.
        Call call(*this, true);
        if (closed)
            return;
        {
            py::gil_scoped_release unlocked;
            session.Close();
        }
        // Set after the session has closed and before the handler runs. If the handler raises, the
        // processor already counts as closed, and the events it did not get can still be taken
        // with events().
        closed = true;
        Deliver();
    }

    // Makes no Call, so it also works on a closed processor and from within the handler. There it
    // gives just what was queued since the running delivery took its batch.
    py::iterator Events()
    {
        WarnOfDrops(session.Events());
        py::list events;
        // The whole queue is emptied at once, into a list. Events that a loop over the iterator
        // does not get to are therefore not in the queue for the next call.
        for (const MotionEvent& event : session.Events().TakeAll())
            events.append(py::cast(ToPython(event)));
        return py::iter(events);
    }

    bool Closed() const { return closed; }
    const Session& State() const { return session; }
    py::object Handler() const { return handler; }
    // None switches delivery off; events then stay in the queue until events() takes them or it is
    // full.
    void SetHandler(py::object h)
    {
        if (!h.is_none() && !PyCallable_Check(h.ptr()))
            throw py::type_error("on_event is a callable taking one Event, or None");
        handler = std::move(h);
    }

private:
    // Runs work without the interpreter's lock and gives it a check it can call while it waits.
    // The session ends an interrupted wait by throwing Interrupted, which is turned into the
    // Python exception here.
    template <class Work> void RunUnlocked(const Work& work)
    {
        // Takes the interpreter's lock just long enough to let Python handle pending signals. True
        // means that a signal's handler raised, Ctrl+C's KeyboardInterrupt for example; that
        // exception stays set on this thread.
        const InterruptCheck interrupted = [] {
            py::gil_scoped_acquire locked;
            return PyErr_CheckSignals() != 0;
        };
        bool stopped = false;
        {
            py::gil_scoped_release unlocked;
            try {
                work(interrupted);
            } catch (const Interrupted&) {
                // Only noted here: error_already_set fetches the pending Python exception, which
                // needs the interpreter's lock, and this scope does not hold it.
                stopped = true;
            }
        }
        if (stopped)
            throw py::error_already_set(); // the signal's exception, set by the check
    }

    // The queued events to the handler, on this thread, in order. An event
    // the handler raises for is taken; those after it stay queued.
    void Deliver()
    {
        WarnOfDrops(session.Events());
        if (handler.is_none())
            return;
        // The batch is taken out in one go, so the queue's own mutex is free while the handler
        // runs and the workers can go on queueing.
        std::vector<MotionEvent> batch = session.Events().TakeAll();
        for (size_t i = 0; i < batch.size(); ++i) {
            try {
                handler(ToPython(batch[i]));
            } catch (...) {
                // With five events and a handler that raises for the third (i = 2), the last two
                // go back to the front of the queue and the third counts as delivered. PutBack
                // does not apply the capacity, so the queue may be over it for a while, and new
                // events are then dropped.
                session.Events().PutBack(batch, i + 1);
                throw;
            }
        }
    }

    Session session;
    // None when there is no handler. Touched with the interpreter's lock held.
    py::object handler;
    // Held by a Call for the whole of a bound method, the handler's run included.
    std::mutex callMutex;
    // The thread whose Call holds callMutex, or the empty id when none does. Atomic because
    // CheckNotFromHandler reads it without the mutex.
    std::atomic<std::thread::id> owner{std::thread::id()};
    // Written by Close() while it holds both callMutex and the interpreter's lock; reading it
    // takes either one.
    bool closed = false;
};

// Checks the arguments and builds the processor. The sizes come in as signed 64-bit numbers so
// that -1 or 100000 reaches these tests and is named in the message, instead of failing in the
// conversion to a narrower type.
std::unique_ptr<Processor> MakeProcessor(int64_t width, int64_t height, bool lossless,
                                         int64_t queueSize, py::object onEvent)
{
    // 640 and 32768 pass; 0, 641 and 32770 do not.
    if (width < 2 || width > kLargestFrameSide || width % 2 != 0)
        throw py::value_error("Processor: width " + std::to_string(width) +
                              ": expected an even number of pixels from 2 to " +
                              std::to_string(kLargestFrameSide) +
                              " (YUY2 holds pixels in pairs; crop an odd width)");
    if (height < 1 || height > kLargestFrameSide)
        throw py::value_error("Processor: height " + std::to_string(height) +
                              ": expected rows from 1 to " + std::to_string(kLargestFrameSide));
    if (queueSize < 1)
        throw py::value_error("Processor: queue_size " + std::to_string(queueSize) +
                              ": expected at least 1");
    // SetHandler makes the same test, but only after the session has been built; here a bad
    // handler is refused before that work starts.
    if (!onEvent.is_none() && !PyCallable_Check(onEvent.ptr()))
        throw py::type_error("on_event is a callable taking one Event, or None");
    std::unique_ptr<Processor> p;
    {
        py::gil_scoped_release unlocked;
        p.reset(new Processor(uint32_t(width), uint32_t(height), lossless, size_t(queueSize),
                              py::object()));
    }
    // The real handler is stored once the interpreter's lock is back, as its reference belongs to
    // Python.
    p->SetHandler(std::move(onEvent));
    return p;
}

PyObject* NewException(py::module_& m, const char* name, PyObject* base, const char* doc)
{
    // Python requires the dotted form: the part before the last dot becomes the type's module.
    const std::string qualified = std::string("kestmotion.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
    if (!type)
        throw py::error_already_set();
    // The module gets a reference of its own; the one from the creation stays with the returned
    // pointer, which the caller stores in a global.
    m.add_object(name, py::handle(type));
    return type;
}

// For a type with several bases, which Python takes as a tuple in place of the single base.
PyObject* NewException(py::module_& m, const char* name, std::initializer_list<PyObject*> bases,
                       const char* doc)
{
    py::tuple tuple(bases.size());
    size_t i = 0;
    for (PyObject* base : bases)
        tuple[i++] = py::reinterpret_borrow<py::object>(base);
    return NewException(m, name, tuple.ptr(), doc);
}

} // namespace
} // namespace kest_python

using kest_python::Event;
using kest_python::Processor;
using kest_python::Region;

PYBIND11_MODULE(kestmotion, m)
{
    namespace kp = kest_python;
    m.doc() = R"(Motion detection for video frames, on the KestMotionDetect library.

    with kestmotion.Processor(width, height) as motion:
        motion.add_region("id=1,interval=200,hold=2")
        for index, frame in enumerate(frames):        # numpy uint8 arrays
            motion.process(frame, index / fps)        # time in seconds
            for event in motion.events():
                print(event.region, event.state, event.time, event.box)

Regions take the keys of kest-motion's --region option, with its defaults
and its messages (REGION_KEYS). Frames are luma planes (H x W), YUY2
(H x 2W, or H x W x 2) or BGR as OpenCV reads them (H x W x 3, converted,
slower). Events are queued by the library's threads and handed to Python on
the thread that calls process(), wait(), close() or events(). See
docs/python.md.)";

    // Made first, because the three error types below name it as their base. A plain "except
    // kestmotion.Error" thus catches them all.
    kp::g_error =
        kp::NewException(m, "Error", PyExc_Exception, "Base class of the errors of kestmotion.");
    kp::g_libraryError = kp::NewException(
        m, "LibraryError", kp::g_error,
        "The library refused an operation. code is its 32-bit result (signed, as the header "
        "defines it: E_INVALIDARG is -2147024809, 0x80070057), name the header's name for it.");
    // Also a ValueError, so code that catches Python's usual error for a bad argument catches this
    // one as well.
    kp::g_regionError = kp::NewException(
        m, "RegionError", {kp::g_error, PyExc_ValueError},
        "A region's settings were refused, with kest-motion's message for its --region option.");
    kp::g_closedError =
        kp::NewException(m, "ClosedError", kp::g_error, "The processor was closed.");
    // A warning category, not an error: it stands outside Error and is governed by Python's
    // warning filters.
    kp::g_droppedWarning = kp::NewException(
        m, "EventsDroppedWarning", PyExc_RuntimeWarning,
        "Events were dropped because the processor's queue was full; Processor.dropped_events "
        "counts them.");
    py::register_exception_translator(&kp::TranslateFailures);

    m.attr("__version__") = KEST_MOTION_VERSION_STRING;
    m.attr("TICKS_PER_SECOND") = VP_TICKS_PER_SECOND;
    m.attr("REGION_SLOTS") = VP_REGION_SLOTS;
    m.attr("REGION_KEYS") = kest_tool::RegionKeysHelp("  ");

    // Bound without a constructor and with read-only attributes: Python code receives events but
    // cannot make or alter them.
    py::class_<Event>(m, "Event", R"(One change of a region's state, as its callback reported it.

region    the region's id
motion    True for motion, False for still; state is "motion" or "still"
time      the frame's time in seconds (ticks / TICKS_PER_SECOND)
ticks     the frame's time in the library's 100-ns ticks, exactly
frame     the index of the frame with that time among those handed over
          (0 for the first), or None when it is no longer known
blocks    where the evaluation found failing blocks: a bool array of the
          region's grid (rows x columns), or None when the library gave no
          report; without every_block the evaluation stops at the blocks
          that decide, so it holds those only (complete is False)
failing   the number of failing blocks found, or None
box       their bounding box (column0, row0, column1, row1), inclusive, or
          None when there are none
complete  every tested block was evaluated)")
        .def_readonly("region", &Event::region)
        .def_readonly("motion", &Event::motion)
        .def_property_readonly("state",
                               [](const Event& e) { return e.motion ? "motion" : "still"; })
        .def_property_readonly("time", &Event::Seconds)
        .def_readonly("ticks", &Event::ticks)
        .def_readonly("frame", &Event::frame)
        .def_readonly("blocks", &Event::blocks)
        .def_readonly("failing", &Event::failing)
        .def_readonly("box", &Event::box)
        .def_readonly("complete", &Event::complete)
        .def("__repr__", &Event::Repr);

    // Also without a constructor; a Region comes from add_region() or the regions property. Each
    // property reads the stored options.
    py::class_<Region>(m, "Region", R"(A region of a processor, with its settings as parsed
(the --region keys, min-blocks as min_blocks) and its grid: columns x rows
blocks, tested of them tested.)")
        .def_property_readonly("id", [](const Region& r) { return r.Options().id; })
        .def_property_readonly("interval", [](const Region& r) { return r.Options().intervalMs; })
        .def_property_readonly("hold", [](const Region& r) { return r.Options().holdSeconds; })
        .def_property_readonly("block",
                               [](const Region& r) {
                                   return py::make_tuple(r.Options().blockWidth,
                                                         r.Options().blockHeight);
                               })
        .def_property_readonly("radius", [](const Region& r) { return r.Options().radius; })
        .def_property_readonly("threshold", [](const Region& r) { return r.Options().threshold; })
        .def_property_readonly("rect", &Region::Rect)
        .def_property_readonly("map", &Region::Map)
        .def_property_readonly("edge", [](const Region& r) { return r.Options().edgeAware; })
        .def_property_readonly("light", [](const Region& r) { return r.Options().lightTolerant; })
        .def_property_readonly("mean", [](const Region& r) { return r.Options().meanImage; })
        .def_property_readonly("half_pixel", [](const Region& r) { return r.Options().halfPixel; })
        .def_property_readonly("noise_floor",
                               [](const Region& r) { return r.Options().noiseFloor; })
        .def_property_readonly("shake", [](const Region& r) { return r.Options().globalShift; })
        .def_property_readonly("specks", [](const Region& r) { return r.Options().speckShare; })
        .def_property_readonly("min_blocks", [](const Region& r) { return r.Options().minBlocks; })
        .def_property_readonly("min_duration",
                               [](const Region& r) { return r.Options().minDurationMs; })
        .def_property_readonly("every_block",
                               [](const Region& r) { return r.Options().everyBlock; })
        .def_property_readonly("columns", [](const Region& r) { return r.added.columns; })
        .def_property_readonly("rows", [](const Region& r) { return r.added.rows; })
        .def_property_readonly("tested", [](const Region& r) { return r.added.tested; })
        .def_property_readonly("text", [](const Region& r) { return r.Options().text; })
        .def("__repr__", [](const Region& r) {
            // A region whose options carry no text is shown by its id, as in Region(id=1);
            // otherwise the text itself is shown.
            return "Region(" +
                   (r.Options().text.empty() ? "id=" + std::to_string(r.Options().id)
                                             : r.Options().text) +
                   ")";
        });

    // The bindings carry no guard that releases the interpreter's lock. The methods do that
    // themselves, around the session's work alone, because they handle Python objects before and
    // after it.
    py::class_<Processor>(m, "Processor", R"(A motion detector for frames of one size.

Processor(width, height, *, lossless=True, queue_size=1024, on_event=None)

width is even. lossless asks the library for lossless intake: process()
waits where handing the frame over would lose an evaluation (a full queue,
or a frame a queued comparison still needs), so that frames read from a
file faster than real time give the events of a run in real time. Give
lossless=False for a live source whose frames must never wait; frames that
come faster than the library evaluates then lose evaluations, as the library
documents. queue_size bounds the events held for Python; an event that finds
the queue full is dropped, counted (dropped_events) and warned of
(EventsDroppedWarning). on_event, a callable taking one Event, is run for
every queued event at the end of process(), wait() and close(), on the
calling thread.

Calls of one processor from several threads are serialised: each waits for
the one before (without holding the interpreter's lock). A closed processor
(close(), or the end of a with block) raises ClosedError.)")
        .def(py::init(&kp::MakeProcessor), py::arg("width"), py::arg("height"), py::kw_only(),
             py::arg("lossless") = true, py::arg("queue_size") = int64_t(kp::kDefaultQueueSize),
             py::arg("on_event") = py::none())
        .def("add_region", &Processor::AddRegion, py::arg("text") = py::none(), py::pos_only(),
             R"(add_region(text=None, /, **keys) -> Region

Adds a region, given as kest-motion's --region text ("id=1,interval=200"),
as keys (add_region(id=1, interval=200, block=(32, 32), edge=False,
min_blocks=2)), or both (the keys after the text). A switch takes True or
False (or "on"/"off"), a block size "WxH" or (W, H), a rectangle
"C0:R0:C1:R1" or a tuple. With nothing given, the region of all defaults
(id=1, the whole frame). Raises RegionError with the tool's message for
settings it refuses (every key's range, a rectangle past the grid, a
min_blocks above the blocks tested, an id given twice, more than
REGION_SLOTS regions), LibraryError when the library refuses the region.)")
        .def("remove_region", &Processor::RemoveRegion, py::arg("id"),
             "Removes the region with this id (RegionError when there is none).")
        .def_property_readonly("regions", &Processor::Regions,
                               "The regions, in the order they were added.")
        .def("process", &Processor::Process, py::arg("frame"), py::arg("time") = py::none(),
             py::kw_only(), py::arg("ticks") = py::none(),
             R"(process(frame, time=None, *, ticks=None)

Hands one frame over with its time: time in seconds (a float, rounded to the
nearest 100-ns tick) or ticks, an int of the library's ticks
(TICKS_PER_SECOND a second), exactly. The frame is a uint8 array of the
processor's size:

  (H, W)     a luma plane (grey, or the Y plane of a YUV frame): the fast
             path; only the samples the library compares are copied
  (H, 2W)    YUY2 (Y0 U Y1 V), handed to the library as it is
  (H, W, 2)  YUY2 as OpenCV gives it without conversion to BGR
  (H, W, 3)  BGR, as OpenCV reads frames: converted to BT.601 luma of the
             limited range video uses, which costs more than the others

Rows may be padded; other layouts are copied first. Runs on_event for the
events queued by then. Raises LibraryError when the library refuses the
frame, ClosedError after close().)")
        .def("wait", &Processor::Wait, py::arg("timeout") = py::none(),
             R"(wait(timeout=None) -> bool

Waits until every frame handed over is evaluated, at most timeout seconds
(None: as long as it takes; 0 only looks), and runs on_event for the events
queued by then. True when every frame is evaluated, False when the time ran
out first. After wait() returns True, events() holds every event of the
frames handed over.)")
        .def("events", &Processor::Events,
             R"(An iterator over the events queued so far, taken from the queue: in the
order of their frames and, for one frame, of their regions. Events of
different regions are evaluated on threads of their own: after wait()
returned True the events of every frame handed over are there.)")
        .def("reset", &Processor::Reset,
             "Forgets every frame and queued evaluation (after a seek, say); the regions and "
             "their states stay.")
        .def("close", &Processor::Close,
             R"(Evaluates every frame handed over, runs on_event for the last events and
releases the library's processor. Events left queued are still given by
events(). Closing twice does nothing.)")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](Processor& p, const py::args&) {
                 // The with block's end closes the processor whether or not the block raised, so
                 // the handler may still run here for the last events.
                 p.Close();
                 // False tells Python to let an exception from the with block go on.
                 return false;
             })
        .def_property_readonly("width", [](const Processor& p) { return p.State().Width(); })
        .def_property_readonly("height", [](const Processor& p) { return p.State().Height(); })
        .def_property_readonly("lossless", [](const Processor& p) { return p.State().Lossless(); })
        .def_property_readonly("closed", &Processor::Closed)
        .def_property_readonly(
            "frames", [](const Processor& p) { return p.State().FramesTaken(); },
            "Frames the library took.")
        .def_property_readonly("queue_size",
                               [](const Processor& p) { return p.State().Events().Capacity(); })
        .def_property_readonly(
            "dropped_events", [](const Processor& p) { return p.State().Events().Dropped(); },
            "Events dropped because the queue was full.")
        .def_property("on_event", &Processor::Handler, &Processor::SetHandler)
        .def("__repr__", [](const Processor& p) {
            const kp::Session& s = p.State();
            // For example <kestmotion.Processor 640x480, lossless>, with ", closed" after the size
            // once it is closed.
            return "<kestmotion.Processor " + std::to_string(s.Width()) + "x" +
                   std::to_string(s.Height()) + (p.Closed() ? ", closed" : "") +
                   (s.Lossless() ? ", lossless" : "") + ">";
        });
}
