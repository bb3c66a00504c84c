// Pickling of the model classes: copy, deepcopy, pickle and multiprocessing
// carry a model as the bytes of a compact file.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "model/Base.h"

namespace quillrank::py {

namespace pyb = pybind11;

// A new, empty object of one model class.
using MakeModel = std::unique_ptr<Base> (*)();
// Puts `model` (made by the matching MakeModel) into the unmade object
// `part`.
using ConstructModel = void (*)(pyb::detail::value_and_holder& part, std::unique_ptr<Base> model);

// __getstate__: the model as the bytes of a compact file.
pyb::object model_state(const Base& self);
// __setstate__ (named load_state) of the class `name`, whose objects are of
// C++ type `type`.
void set_model_state(pyb::handle self, pyb::handle state, const std::string& name, const std::type_info& type,
                     MakeModel make, ConstructModel construct);

// __getstate__, __setstate__ and __reduce__ of class M.
template <class M, class... Options>
void add_pickling(pyb::class_<M, Options...>& cls) {
    cls.def("__getstate__", [](const M& self) { return model_state(self); }, pyb::pos_only());
    // pybind11 takes any __setstate__ for a constructor, which on an object
    // already made returns None and does nothing: obj.__setstate__(junk)
    // passed silently. This one, under another name, loads into an object
    // already made as load_model does (all or nothing), and makes the object
    // __new__ made for an unpickling itself.
    const std::string name = pyb::str(cls.attr("__name__"));
    cls.attr("__setstate__") = pyb::cpp_function(
        [name](pyb::handle self, pyb::handle state) {
            set_model_state(
                self, state, name, typeid(M), [] { return std::unique_ptr<Base>(std::make_unique<M>()); },
                [](pyb::detail::value_and_holder& part, std::unique_ptr<Base> model) {
                    pyb::detail::initimpl::construct<pyb::class_<M, Options...>>(
                        part, std::unique_ptr<M>(static_cast<M*>(model.release())), false);
                });
        },
        pyb::name("load_state"), pyb::is_method(cls), pyb::arg("state"),
        "Load a pickled state (a compact file's bytes) into this object; refused as load_model refuses a file");
    // Below protocol 2, object.__reduce_ex__ goes through copyreg._reduce_ex,
    // which makes a bare pybind11 object of the model and so ends the
    // process. Every protocol gets what protocol 2 always gave: the class's
    // __new__, then the state (the same pickle, byte for byte).
    cls.def("__reduce__", [](pyb::object self) {
        return pyb::make_tuple(pyb::module_::import("copyreg").attr("__newobj__"), pyb::make_tuple(pyb::type::of(self)),
                               self.attr("__getstate__")(), pyb::none(), pyb::none());
    });
}

}  // namespace quillrank::py
