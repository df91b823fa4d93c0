/*
 * Exposes the core Toy value, a single word, to Python, and forwards datetime work to the core's
 * static helpers. Arguments are checked and converted by the shared boundary helpers, and core
 * failures become ValueError. Hashing and equality each print a fixed line to the process's
 * standard output on every call. The hash is a local SipHash-1-3 of the word's bytes plus one
 * extra byte, so words that compare equal always hash equal.
 */
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "lumo/models/toy.hpp"
#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/registry.hpp"
#include "models/models.hpp"

namespace lumo::py {

namespace {

struct PyToy {
  Toy value;
};

// SipHash-1-3 with the given keys (one compression round, three finalisation rounds).
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
  // The rotation counts used are 13, 16, 17, 21 and 32, never 0, so both shifts stay defined.
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  uint64_t v3 = 0x7465646279746573ULL ^ k1;
  // One mixing round over the four state words; it runs once per 8-byte block and three times at
  // the end.
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // The length rounded down to a multiple of 8; for 11 bytes, whole is 8.
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    // Bytes are packed little-endian: byte i + b goes to bits 8*b and up.
    for (int b = 0; b < 8; ++b) m |= uint64_t(static_cast<uint8_t>(data[i + b])) << (8 * b);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final word holds the length mod 256 in its top byte and the remaining 0 to 7 bytes in its
  // low bytes. For 11 bytes, that is 11 << 56 with bytes 8 to 10 at bits 0 to 23.
  uint64_t last = uint64_t(data.size() & 0xff) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) {
    last |= uint64_t(static_cast<uint8_t>(data[i])) << (8 * (i - whole));
  }
  v3 ^= last;
  round();
  v0 ^= last;
  // Starts finalisation, which the three rounds below complete.
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// One whole line straight to the process's standard output.
void print_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // Writes to descriptor 1 directly, bypassing Python's sys.stdout. It loops because write may
    // accept only part of the buffer.
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;  // nothing sensible to do about a closed stdout
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void register_toy(nb::module_& models) {
  auto cls = bare_class<PyToy>("Toy", "Toy(word)\n--\n\n");
  cls.def(
      "__init__", [](PyToy* self, nb::handle word) { new (self) PyToy{Toy{text_arg(word, "word")}}; },
      nb::arg("word").none(), nb::sig("def __init__(self, word)"));
  cls.def_prop_ro("word", [](const PyToy& t) { return t.value.word; });
  // Returns the word, the same value as the word property.
  cls.def("hello", [](const PyToy& t) { return t.value.word; }, nb::sig("def hello(self)"));
  cls.def(
      "toy", [](const PyToy&, nb::handle word) { return PyToy{Toy{text_arg(word, "word")}}; },
      nb::arg("word").none(), nb::sig("def toy(self, word)"));
  cls.def(
      "do_a_datetime",
      [](const PyToy&, nb::handle datetime) { return Toy::do_a_datetime(datetime_arg(datetime, "datetime")); },
      nb::arg("datetime").none(), nb::sig("def do_a_datetime(self, datetime)"));
  cls.def(
      "add_days",
      [](const PyToy&, nb::handle datetime, nb::handle days) {
        if (!is_datetime(datetime)) raise_argument_error("datetime", cannot_convert(datetime, "datetime"));
        // datetime's type is checked first, then days is converted, and only then is datetime
        // converted.
        const int64_t days_v = int64_arg(days, "days");
        const ZonedInstant start = datetime_py_to_core(datetime);
        auto moved = Toy::add_days(start, days_v);
        // A core failure becomes ValueError prefixed with "Inner error:".
        if (!moved) raise_exception(PyExc_ValueError, fmt::format("Inner error: {}", moved.error().message()));
        return datetime_core_to_py(*moved);
      },
      nb::arg("datetime").none(), nb::arg("days").none(), nb::sig("def add_days(self, datetime, days)"));

  cls.def("__hash__", [](const PyToy& t) {
    print_line("I'm hashing!");
    std::string bytes = t.value.word;
    // The extra byte is part of every hash input, so the empty word still hashes one byte.
    bytes.push_back(static_cast<char>(0xff));
    // The keys are fixed, so the same word gives the same hash in every process, unlike Python's
    // randomised str hash.
    int64_t h = static_cast<int64_t>(siphash13(0, 0, bytes));
    // CPython reserves -1 as the error result of a hash, so -2 is returned in its place.
    if (h == -1) h = -2;
    return h;
  });
  cls.def(
      "__eq__",
      [](const PyToy& t, nb::handle other) -> nb::object {
        // A non-Toy gets NotImplemented, so Python falls back to the other operand or to identity.
        if (!nb::isinstance<PyToy>(other)) return nb::borrow(Py_NotImplemented);
        print_line("I'm __eq__ing!");
        // Equal exactly when the words match, which agrees with __hash__, since the hash depends
        // only on the word.
        return nb::bool_(t.value.word == nb::cast<const PyToy&>(other).value.word);
      },
      nb::arg("other").none());
  cls.def(
      "__ne__",
      [](const PyToy& t, nb::handle other) -> nb::object {
        if (!nb::isinstance<PyToy>(other)) return nb::borrow(Py_NotImplemented);
        print_line("I'm __eq__ing!");
        return nb::bool_(t.value.word != nb::cast<const PyToy&>(other).value.word);
      },
      nb::arg("other").none());

  clear_property_docs(cls);
  publish_class(models, "Toy", cls);
}

}  // namespace lumo::py
