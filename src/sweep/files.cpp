/*
 * Turns a folder of files into a Python dict of bytes and such a dict back into files, using
 * Python's own os and shutil. The two directions share one name format, relative with '/' between
 * folders, so what take_files returns can go straight to place_files. Both hold every file's bytes
 * in memory at once.
 */
#include "sweep/files.hpp"

#include "core/files.hpp"
#include "core/host.hpp"

namespace qm::sweep {

std::string own_folder() {
  return text(py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "qm-trial-"));
}

py::dict take_files(const std::string& folder) {
  py::module_ os = py::module_::import("os");
  py::object path = os.attr("path");
  py::dict files;
  for (py::handle entry : os.attr("walk")(folder)) {
    py::object where = entry[py::int_(0)];
    // Only files get an entry, so an empty subfolder is lost.
    for (py::handle name : entry[py::int_(2)]) {
      py::object file = path.attr("join")(where, name);
      py::object relative = path.attr("relpath")(file, folder);
      py::object data;
      py::object f = builtins().attr("open")(file, "rb");
      with_statement(f, [&] { data = f.attr("read")(); });
      files[py::str(relative).attr("replace")(os.attr("sep"), "/")] = data;
    }
  }
  // Runs after every read has succeeded: an exception above leaves the folder in place.
  py::module_::import("shutil").attr("rmtree")(folder, "ignore_errors"_a = true);
  return files;
}

void place_files(const std::string& folder, py::handle files) {
  py::module_ os = py::module_::import("os");
  py::object path = os.attr("path");
  py::object top = path.attr("realpath")(folder);
  // Every name checked before any file is written.
  std::vector<std::pair<py::object, py::object>> targets;
  for (auto [name, data] : py::reinterpret_borrow<py::dict>(files)) {
    // An absolute name must be caught here, since join would drop `top` for it.
    const bool plain = PyUnicode_Check(name.ptr()) && !truth(path.attr("isabs")(name)) &&
                       PyBytes_Check(data.ptr());
    // With top /out/trial-3, "../x" becomes /out/x, whose common path with top is /out, so it is
    // refused; "a/.." becomes top itself, which the last test catches.
    py::object target = plain ? path.attr("normpath")(path.attr("join")(top, name)) : py::none();
    if (!plain || !equals(path.attr("commonpath")(py::make_tuple(top, target)), top) ||
        equals(target, top)) {
      raise(PyExc_ValueError, "a trial's worker sent back a file named " + short_repr(name) +
                                  ", which is no file inside its folder " + folder);
    }
    targets.emplace_back(target, py::reinterpret_borrow<py::object>(data));
  }
  for (auto& [target, data] : targets) {
    os.attr("makedirs")(path.attr("dirname")(target), "exist_ok"_a = true);
    write_whole(target, [&](py::handle file) {
      py::object f = builtins().attr("open")(file, "wb");
      with_statement(f, [&] { f.attr("write")(data); });
    });
  }
}

}  // namespace qm::sweep
