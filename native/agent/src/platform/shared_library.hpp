// shared_library.hpp: a system library opened when a rare path first needs it, and its functions.
// A library stays loaded for the rest of the process once opened (its code may be on any stack),
// unless its owner unloads it at a moment when none of its code, handles or threads are in use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::platform {

class SharedLibrary {
public:
    // Opens `soname` (such as "libcurl.so.4") and its dependencies, every symbol bound at once.
    static Result<SharedLibrary, Error> open(std::string soname);

    const std::string& soname() const noexcept { return soname_; }
    // The address of the function `name`, or an error naming the library and the function.
    Result<void*, Error> symbol(const char* name) const;
    // Closes this opening of the library; the system unloads it, and the libraries it drew in,
    // once no other opening holds them. Nothing of the library may be used afterwards. Of the
    // libraries it drew in, those that cannot be unloaded stay (OpenSSL's, p11-kit's): when the
    // opening drew any in, this process gives back its pages of code and constant data, of those
    // and of the program and its other libraries (`release_unwritten_pages`), which the system
    // reads again from the files should anything still call them.
    void unload() &&;

    // A loaded object of the process: its file and where it was loaded.
    struct LoadedObject {
        std::string path;
        std::uintptr_t base = 0;
        bool operator==(const LoadedObject&) const = default;
    };

private:
    SharedLibrary(std::string soname, void* handle, std::vector<LoadedObject> drawn_in)
        : soname_(std::move(soname)), handle_(handle), drawn_in_(std::move(drawn_in)) {}

    std::string soname_;
    void* handle_;
    std::vector<LoadedObject> drawn_in_;  // the objects this opening loaded, the library among them
};

// Gives back this process's pages of code and constant data of the program and of every library
// loaded: once the start is over, the code it ran
// once no longer weighs on the process, and whatever runs again is read back from the files (the
// system keeps them cached) at its first use. Safe from any thread at any time.
void release_unwritten_pages();

// Fills a table of function pointers from one library; the first name missing is the error:
//     FunctionBinder bind(library);
//     bind(table.init, "lib_init")(table.free, "lib_free");
//     if (auto bound = bind.finish(); !bound) ...
class FunctionBinder {
public:
    explicit FunctionBinder(const SharedLibrary& library) : library_(library) {}

    template <typename F>
    FunctionBinder& operator()(F*& function, const char* name) {
        if (missing_) return *this;
        auto found = library_.symbol(name);
        if (!found) {
            missing_ = found.error();
        } else {
            function = reinterpret_cast<F*>(*found);
        }
        return *this;
    }

    Result<void, Error> finish() const;

private:
    const SharedLibrary& library_;
    std::optional<Error> missing_;
};

// Opens `soname` and fills a `Table` of its functions by `bind_all(FunctionBinder&, Table&)`.
template <typename Table, typename BindAll>
Result<Table, Error> load_functions(std::string soname, BindAll bind_all) {
    auto library = SharedLibrary::open(std::move(soname));
    if (!library) return Err(library.error());
    Table table;
    FunctionBinder bind(*library);
    bind_all(bind, table);
    if (auto bound = bind.finish(); !bound) return Err(bound.error());
    return table;
}

// The table of a load the process keeps, or that load's error.
template <typename Table>
Result<const Table*, Error> kept_table(const Result<Table, Error>& loaded) {
    if (!loaded) return Err(loaded.error());
    return &*loaded;
}

}  // namespace quorvale::agent::platform
