#include "core/files.hpp"

#include <string>

#include "core/host.hpp"

namespace qm {
namespace {

// os.<name>, or 0 where the platform has no such flag.
py::object flag(py::handle os, const char* name) {
  return py::getattr(os, name, py::int_(0));
}

// The new file beside `target`, made with O_EXCL under a name no other
// writer uses, so that two writers of one path never share it; open()'s mode,
// the umask applied by the kernel.
py::object new_file_beside(py::handle os, py::handle target, py::handle path) {
  py::object os_path = os.attr("path");
  py::object folder = os_path.attr("dirname")(target);
  py::str name = os_path.attr("basename")(target);
  py::object suffix = os_path.attr("splitext")(name)[py::int_(1)];
  py::object token_hex = py::module_::import("secrets").attr("token_hex");
  py::object flags =
      flag(os, "O_WRONLY") | flag(os, "O_CREAT") | flag(os, "O_EXCL") | flag(os, "O_CLOEXEC");
  for (int attempt = 0;; ++attempt) {
    py::object temporary = os_path.attr("join")(
        folder, py::str(".") + name + py::str("-") + token_hex(4) + py::str(".tmp") + suffix);
    try {
      os.attr("close")(os.attr("open")(temporary, flags, 0666));
      return temporary;
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_FileExistsError) && attempt < 8) continue;
      if (!e.matches(PyExc_OSError)) throw;
      // open(path)'s words: the caller's path, not the name made here.
      py::object error = e.value();
      py::object again =
          py::type::handle_of(error)(error.attr("errno"), error.attr("strerror"), path);
      again.attr("__cause__") = error;
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(again.ptr())), again.ptr());
      throw py::error_already_set();
    }
  }
}

void flush_to_disk(py::handle os, py::handle file, py::handle flags) {
  py::object fd = os.attr("open")(file, flags);
  try {
    os.attr("fsync")(fd);
  } catch (...) {
    os.attr("close")(fd);
    throw;
  }
  os.attr("close")(fd);
}

}  // namespace

void write_whole(py::handle path, const std::function<void(py::handle)>& write) {
  py::module_ os = py::module_::import("os");
  py::object os_path = os.attr("path");
  py::object given = os.attr("fsdecode")(os.attr("fspath")(path));
  // Through symbolic links to the file they name, whose folder is where it is replaced.
  py::object target = os_path.attr("realpath")(given);
  py::module_ stat = py::module_::import("stat");
  py::object mode;
  if (truth(os_path.attr("lexists")(target))) {
    py::object st = os.attr("stat")(target);
    if (!truth(stat.attr("S_ISREG")(st.attr("st_mode")))) {
      write(given);
      return;
    }
    mode = stat.attr("S_IMODE")(st.attr("st_mode"));
  }
  py::object temporary = new_file_beside(os, target, given);
  try {
    if (mode) os.attr("chmod")(temporary, mode);
    write(temporary);
    flush_to_disk(os, temporary, flag(os, "O_RDONLY"));
    os.attr("replace")(temporary, target);
  } catch (...) {
    nothing_on_exception([&] { return os.attr("remove")(temporary); });
    throw;
  }
  // The replacement itself on the disk too; a folder that cannot be synced
  // (some file systems refuse) does not undo a write that is done.
  nothing_on_exception([&] {
    flush_to_disk(os, os_path.attr("dirname")(target),
                  flag(os, "O_RDONLY") | flag(os, "O_DIRECTORY"));
    return true;
  });
}

}  // namespace qm
