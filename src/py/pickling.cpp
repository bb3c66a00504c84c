#include "py/pickling.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/files/compact_file.h"
#include "model/model_io.h"
#include "py/calls.h"

namespace quillrank::py {

namespace {

// A pickled state's bytes, copied into a block aligned for a compact load.
compact::Block state_block(const pyb::bytes& state) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(state.ptr(), &data, &size) != 0) throw pyb::error_already_set();
    compact::Block block = compact::heap_block(static_cast<size_t>(size));
    std::memcpy(block.data, data, static_cast<size_t>(size));
    return block;
}

// A new model (made by `make`) from a pickled state.
std::unique_ptr<Base> load_state(MakeModel make, compact::Block block) {
    return files::load_state(make(), std::move(block));
}

}  // namespace

pyb::object model_state(const Base& self) {
    // Written straight into the bytes object, sized first. The interpreter
    // lock is taken back only to create it; nothing waits for a model's lock
    // while holding the interpreter's.
    pyb::object state;
    reading(self, [&] {
        std::unique_ptr<compact::BufferSink> sink;
        files::save_state(self, [&](uint64_t size) -> compact::Sink& {
            pyb::gil_scoped_acquire locked;
            state = pyb::reinterpret_steal<pyb::object>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
            if (!state) throw pyb::error_already_set();
            sink = std::make_unique<compact::BufferSink>(PyBytes_AS_STRING(state.ptr()), size);
            return *sink;
        });
        if (sink->written() != static_cast<size_t>(PyBytes_GET_SIZE(state.ptr()))) {
            throw std::logic_error("a compact state came out shorter than planned");
        }
    });
    return state;
}

// (pybind11's own __setstate__ checks that the object is unmade, then loads
// without the interpreter lock and makes it: two threads unpickling into one
// object both made it, and the process aborted.)
void set_model_state(pyb::handle self, pyb::handle state, const std::string& name, const std::type_info& type,
                     MakeModel make, ConstructModel construct) {
    if (!pyb::detail::isinstance_generic(self, type)) {
        throw pyb::type_error("__setstate__() of " + name + " needs a " + name + " object, got " +
                              Py_TYPE(self.ptr())->tp_name);
    }
    if (!PyBytes_Check(state.ptr())) {
        throw pyb::type_error(std::string("__setstate__(): a model's state is bytes, got ") +
                              Py_TYPE(state.ptr())->tp_name);
    }
    auto* instance = reinterpret_cast<pyb::detail::instance*>(self.ptr());
    pyb::detail::value_and_holder part = instance->get_value_and_holder(pyb::detail::get_type_info(type));
    compact::Block block = state_block(pyb::reinterpret_borrow<pyb::bytes>(state));
    if (!part.holder_constructed()) {
        std::unique_ptr<Base> loaded;
        {
            pyb::gil_scoped_release unlocked;
            loaded = load_state(make, std::move(block));
        }
        // Another thread may have made the object meanwhile; from here to
        // the end of the construction the interpreter lock is held.
        if (!part.holder_constructed()) {
            construct(part, std::move(loaded));
            return;
        }
        Base& model = self.cast<Base&>();
        replacing(model, [&] { model.swap_model(*loaded); });
        return;
    }
    Base& model = self.cast<Base&>();
    replacing(model, [&] {
        std::unique_ptr<Base> loaded = load_state(make, std::move(block));
        model.swap_model(*loaded);
    });
}

}  // namespace quillrank::py
