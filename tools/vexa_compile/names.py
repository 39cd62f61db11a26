"""Model names are data: these turn them into C++ identifiers, string literals,
assembler symbols and file names, never pasting them into code as they are."""

import re

# C++ keywords and alternative tokens, which no identifier may be.
CXX_KEYWORDS = frozenset("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq final override import module
""".split())

# Names the linker or the preprocessor already give a meaning, which a C-linkage symbol or a
# local must not shadow.
RESERVED = frozenset("""
main std vexa errno assert NULL EOF stdin stdout stderr environ argc argv
input run k w status files sink
""".split())
# The generated network's own locals and symbols begin with these: c_ (wrapped constants), op_
# (operator objects), a_ (attribute values), in_ (the inputs of a model with several). No model
# name may, and none may begin with the model's own prefix (NAME_network, NAME_segment1, ...).
RESERVED_PREFIXES = ("c_", "op_", "a_", "in_")

_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_FILE_CHARS = re.compile(r"[^A-Za-z0-9._-]")
_NAME = re.compile(r"[A-Za-z0-9_.-]+\Z")


def is_identifier(s, prefixes=()):
    """A name usable as it is: valid, not a keyword, not reserved to the implementation
    (a double underscore anywhere, or an underscore and a capital in front), and not one of the
    generator's own (RESERVED, RESERVED_PREFIXES, or the given prefixes)."""
    return (bool(_IDENT.match(s)) and s not in CXX_KEYWORDS and s not in RESERVED
            and "__" not in s and not re.match(r"_[A-Z]", s)
            and not s.startswith(RESERVED_PREFIXES + tuple(prefixes)))


def sanitize(s, prefixes=()):
    """The identifier a name would like to have: every other character becomes _, runs of _
    collapse, and a leading digit, an empty result, a keyword or a reserved name gets a prefix."""
    t = re.sub(r"[^A-Za-z0-9_]", "_", s)
    t = re.sub(r"_{2,}", "_", t).lstrip("_")
    if not t or t[0].isdigit():
        t = "t_" + t
    if not is_identifier(t, prefixes):
        t = "t_" + t
    return t


class Namer:
    """Hands out unique identifiers in one namespace, deterministically.

    Names that are identifiers already keep their spelling when first claimed; the
    others take their sanitized form, with _2, _3 ... appended when that is taken.
    """

    def __init__(self, taken=(), prefixes=()):
        self._taken = set(taken)
        self._prefixes = tuple(prefixes)

    def claim(self, name):
        if is_identifier(name, self._prefixes) and name not in self._taken:
            self._taken.add(name)
            return name
        base = sanitize(name, self._prefixes)
        candidate, k = base, 2
        joint = "" if base.endswith("_") else "_"   # never a double underscore
        if not is_identifier("%s%s2" % (base, joint), self._prefixes):
            # base_2 would begin with a reserved prefix (base is the model's own name).
            base = candidate = "t_" + base
        while candidate in self._taken:
            candidate, k = "%s%s%d" % (base, joint, k), k + 1
        self._taken.add(candidate)
        return candidate


def mangle_all(names, taken=(), prefixes=()):
    """Identifiers for a list of names, in order. The names that are identifiers already are
    served first, so a later odd name can never take an earlier plain one's spelling."""
    namer = Namer(taken, prefixes)
    result = [None] * len(names)
    for i, n in enumerate(names):
        if is_identifier(n, namer._prefixes) and n not in namer._taken:
            result[i] = namer.claim(n)
    for i, n in enumerate(names):
        if result[i] is None:
            result[i] = namer.claim(n)
    return result


def cxx_string(s):
    """A C++ string literal (with its quotes) that holds the UTF-8 bytes of s exactly.
    Anything but printable ASCII becomes a three-digit octal escape, which can never run
    into a following digit; ? is escaped so no trigraph forms."""
    out = ['"']
    for b in s.encode("utf-8"):
        c = chr(b)
        if c in '"\\?':
            out.append("\\" + c)
        elif 0x20 <= b < 0x7f:
            out.append(c)
        else:
            out.append("\\%03o" % b)
    out.append('"')
    return "".join(out)


def asm_symbol(identifier, prefix="vexa_const_"):
    """The assembler symbol of a constant: its identifier behind a prefix, so no model name can
    become main, memcpy or another symbol the program links against."""
    if not _IDENT.match(identifier):
        raise ValueError("not an identifier: %r" % identifier)
    return prefix + identifier


def output_file(name):
    """The result file of an output: `probs` gives `probs.out`; characters outside
    [A-Za-z0-9._-] become _, so the file lands in the working directory whatever the name."""
    return _FILE_CHARS.sub("_", name) + ".out"


def check_model_name(name):
    """The error text for a model NAME that cannot be used, or None when it is fine. NAME
    becomes a directory, a target and a file stem: letters, digits, _, - and . only."""
    if not name:
        return "the model name is empty"
    if not _NAME.match(name):
        bad = sorted(set(_FILE_CHARS.findall(name)))
        return ("the model name %s holds %s; only letters, digits, '_', '-' and '.' are allowed"
                % (quote(name), ", ".join(quote(c) for c in bad)))
    if name in (".", "..") or name.startswith("-") or name.startswith("."):
        return "the model name %s must begin with a letter, a digit or '_'" % quote(name)
    return None


def quote(s):
    """A name for a message: in single quotes, control and non-ASCII characters escaped, so a
    hostile name cannot rewrite the terminal."""
    out = []
    for ch in s:
        o = ord(ch)
        if ch in "'\\":
            out.append("\\" + ch)
        elif 0x20 <= o < 0x7f:
            out.append(ch)
        elif o < 0x100:
            out.append("\\x%02x" % o)
        else:
            out.append("\\u%04x" % o if o < 0x10000 else "\\U%08x" % o)
    return "'" + "".join(out) + "'"
