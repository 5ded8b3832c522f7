// PTX text to the decoded module. Accepts the subset nvcc emits for this project's kernels; any
// other statement is an "unsupported instruction" error naming its line.
#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "ptx_module.h"

namespace zemu {

// The widths drive array sizes and address layout. Packed pairs count both halves, so F16x2 is 4
// bytes and E4M3x2 is 2. A predicate takes 1 byte, and None falls to the default of 0.
int type_bytes(Type t) {
  switch (t) {
    case Type::B8: case Type::U8: case Type::S8: return 1;
    case Type::B16: case Type::U16: case Type::S16: case Type::F16: case Type::BF16: case Type::E4M3x2: return 2;
    case Type::B32: case Type::U32: case Type::S32: case Type::F32: case Type::F16x2: case Type::BF16x2: return 4;
    case Type::B64: case Type::U64: case Type::S64: case Type::F64: return 8;
    case Type::Pred: return 1;
    default: return 0;
  }
}

bool type_signed(Type t) { return t == Type::S8 || t == Type::S16 || t == Type::S32 || t == Type::S64; }
// The packed pairs (F16x2, BF16x2, E4M3x2) are not counted as floats here, so a caller that
// handles them has to test for them by name.
bool type_float(Type t) { return t == Type::F16 || t == Type::BF16 || t == Type::F32 || t == Type::F64; }

namespace {

// Throws, so control does not come back to the caller. The message has the form path:line: what,
// with the PTX line on which the offending statement starts.
[[noreturn]] void fail(const std::string& path, int line, const std::string& what) {
  throw std::runtime_error(path + ":" + std::to_string(line) + ": " + what);
}

// Keys carry no leading dot, so callers strip it first: ".b32" is looked up as "b32". The same
// table serves register declarations, array element types and opcode suffixes, so a type added
// here becomes acceptable in each of them.
const std::unordered_map<std::string, Type>& type_names() {
  static const std::unordered_map<std::string, Type> names = {
      {"b8", Type::B8},     {"b16", Type::B16},   {"b32", Type::B32},   {"b64", Type::B64},   {"u8", Type::U8},
      {"u16", Type::U16},   {"u32", Type::U32},   {"u64", Type::U64},   {"s8", Type::S8},     {"s16", Type::S16},
      {"s32", Type::S32},   {"s64", Type::S64},   {"f16", Type::F16},   {"bf16", Type::BF16}, {"f32", Type::F32},
      {"f64", Type::F64},   {"pred", Type::Pred}, {"f16x2", Type::F16x2}, {"bf16x2", Type::BF16x2},
      {"e4m3x2", Type::E4M3x2}};
  return names;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  // A blank or empty string leaves a equal to b, and the result is the empty string.
  return s.substr(a, b - a);
}

// Cuts at single dots and leaves "::" alone, so "ld.shared::cta.u32" gives "ld", "shared::cta" and
// "u32". The last piece is pushed even when empty, so the result has at least one element and
// parts[0] can be read without a check.
std::vector<std::string> split_dots(const std::string& opcode) {
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < opcode.size(); ++i) {
    if (opcode[i] == '.') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += opcode[i];
    }
  }
  parts.push_back(cur);
  return parts;
}

// Splits operands on top-level commas (not inside braces, brackets or parentheses).
std::vector<std::string> split_operands(const std::string& s) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    // Depth keeps the commas of a register vector inside one operand: "{%r1, %r2}, [%rd3+8]"
    // splits into two operands, not three.
    if (c == '{' || c == '[' || c == '(') ++depth;
    if (c == '}' || c == ']' || c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // A blank tail is dropped, so an instruction without operands yields an empty list. A blank
  // piece between two commas is kept, and parse_operand then refuses it as an empty operand.
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// One unit of the token stream that parse_ptx walks. The text is trimmed and has lost its ';' or
// ':', and it is empty for Open and Close. The line is where the statement began, which matters
// for headers and calls spread over several lines.
struct Statement {
  std::string text;
  int line;
  enum Kind { Plain, Open, Close, Label } kind;
};

// Splits the text into statements, scope braces and labels, dropping comments.
std::vector<Statement> statements(const std::string& text) {
  std::vector<Statement> out;
  std::string cur;
  int line = 1, start_line = 1;
  auto blank = [&] { return trim(cur).empty(); };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      // Steps back so that the loop's own increment lands on the newline. The newline must still
      // go through the branch below, which counts the line and ends directives that have no
      // semicolon.
      --i;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      i += 2;
      while (i + 1 < text.size() && !(text[i] == '*' && text[i + 1] == '/')) {
        // Newlines inside a block comment are skipped by this inner loop, so they are counted
        // here; otherwise the error lines after the comment would be too low.
        if (text[i] == '\n') ++line;
        ++i;
      }
      ++i;
      continue;
    }
    if (c == '\n') {
      ++line;
      // Module directives without a terminating semicolon.
      const std::string t = trim(cur);
      if (t.rfind(".version", 0) == 0 || t.rfind(".target", 0) == 0 || t.rfind(".address_size", 0) == 0 ||
          t.rfind(".maxntid", 0) == 0 || t.rfind(".minnctapersm", 0) == 0 || t.rfind(".reqntid", 0) == 0 ||
          t.rfind(".maxnreg", 0) == 0 || t.rfind(".pragma", 0) == 0) {
        // These directives end at the newline. Left in the buffer, they would be glued to the
        // front of the next statement. The test looks at the start of the buffer, so a .maxntid
        // that follows an entry's parameter list stays part of that header.
        cur.clear();
        continue;
      }
      // A newline inside a statement becomes a space, so words on neighbouring lines do not run
      // together.
      cur += ' ';
      continue;
    }
    // Moves along with the line while nothing but blanks has been collected, and so freezes at the
    // first real character of the statement.
    if (blank()) start_line = line;
    if (c == '{' && !blank() && cur.find(".entry") != std::string::npos) {
      // An entry header ends where its body opens.
      out.push_back({trim(cur), start_line, Statement::Plain});
      // Clearing the buffer makes it blank, so the same '{' goes on into the next test and is
      // emitted as the Open of the body.
      cur.clear();
    }
    // A brace is a scope only where a statement could start. In "ld.v2.f32 {%f1, %f2}, [%rd1]" or
    // in a .global initialiser the buffer already holds text, so the braces stay part of the
    // statement.
    if ((c == '{' || c == '}') && blank()) {
      out.push_back({"", line, c == '{' ? Statement::Open : Statement::Close});
      cur.clear();
      continue;
    }
    if (c == ';') {
      out.push_back({trim(cur), start_line, Statement::Plain});
      cur.clear();
      continue;
    }
    if (c == ':' && !blank()) {
      const std::string t = trim(cur);
      // Both neighbours are checked because each colon of "shared::cta" passes through here in
      // turn: the first sees a colon after it, the second a colon before it.
      const bool double_colon = (i + 1 < text.size() && text[i + 1] == ':') || (i > 0 && text[i - 1] == ':');
      // A label is one word that does not begin with a dot. A colon after text with blanks in it
      // is kept as part of the statement.
      if (!double_colon && t.find_first_of(" \t") == std::string::npos && t[0] != '.') {
        out.push_back({t, start_line, Statement::Label});
        cur.clear();
        continue;
      }
    }
    cur += c;
  }
  return out;
}

// Accepts an optional '-', decimal or 0x digits and one trailing 'U', and sets ok only if that
// uses up the whole string. "0x1F" gives 31 and "42U" gives 42, while "12abc" gives 0 with ok
// false. Callers must test ok, since 0 is also a valid value; parse_operand relies on a failure
// here to go on to symbols and labels.
int64_t parse_integer(const std::string& s, bool& ok) {
  ok = false;
  if (s.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-') neg = true, i = 1;
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
  // Accumulates unsigned so that a full 64-bit pattern fits: 0xFFFFFFFFFFFFFFFF comes out as -1
  // with its bits intact.
  uint64_t v = 0;
  if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    for (i += 2; i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); ++i)
      v = v * 16 + (std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : (std::tolower(s[i]) - 'a' + 10));
  } else {
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) v = v * 10 + (s[i] - '0');
  }
  if (i < s.size() && s[i] == 'U') ++i;
  if (i != s.size()) return 0;
  ok = true;
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Working state for one entry, created afresh by parse_ptx for each. It holds references to the
// module and to the entry inside module.entries, so no other entry may be appended while it is in
// use. The scope stacks begin with one element, which stands for the entry's outermost block; that
// is why open_scope is called only for nested blocks.
struct Entry_parser {
  Module& module;
  Entry& entry;
  const std::string& path;
  std::vector<std::unordered_map<std::string, int>> scopes{1};
  // Symbols have a single table for the entire entry, unlike registers and labels, so a name
  // declared in a braced block can still be found after the block closes.
  std::unordered_map<std::string, int> symbol_index;
  // Labels are scoped as registers are (inline assembly repeats its labels in braced blocks): the
  // labels of each open block, and the uses in it not yet resolved; a use resolves to the innermost
  // enclosing block that defines its label.
  std::vector<std::unordered_map<std::string, int>> label_scopes{1};
  std::vector<std::vector<int>> open_label_uses{1};
  // Parallel to label_targets: both are indexed by use number, not by label, so two branches to
  // one label have two entries. A target of -1 means not resolved yet.
  std::vector<std::string> label_use_names;
  std::vector<int> label_targets;

  // The three stacks grow and shrink together; label resolution reads label_scopes.back() and
  // open_label_uses.back() as the same block.
  void open_scope() {
    scopes.emplace_back();
    label_scopes.emplace_back();
    open_label_uses.emplace_back();
  }
  // Resolves the uses of the innermost block against its labels; the rest go to the enclosing block.
  void resolve_labels_of_scope() {
    // Runs when the block is complete, so a forward branch finds a label that is defined after it.
    // A use that finds nothing in the outermost block keeps its -1, which finish reports.
    for (int use : open_label_uses.back()) {
      auto f = label_scopes.back().find(label_use_names[use]);
      if (f != label_scopes.back().end()) label_targets[use] = f->second;
      else if (open_label_uses.size() > 1) open_label_uses[open_label_uses.size() - 2].push_back(use);
    }
    open_label_uses.back().clear();
  }
  void close_scope() {
    // Must come before the pops, because it reads the labels of the closing block and hands
    // unresolved uses to the block below it on the stack.
    resolve_labels_of_scope();
    scopes.pop_back();
    label_scopes.pop_back();
    open_label_uses.pop_back();
  }

  int add_symbol(Symbol s) {
    // Declaring a name again redirects later lookups to the new symbol, while operands already
    // parsed keep their index to the old one. This lets successive call blocks each declare their
    // own param0.
    symbol_index[s.name] = static_cast<int>(entry.symbols.size());
    entry.symbols.push_back(std::move(s));
    return static_cast<int>(entry.symbols.size()) - 1;
  }

  int find_reg(const std::string& name, int line) {
    // Searches from the innermost block outwards, so a register declared in a braced block hides
    // an outer one of the same name.
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      auto f = it->find(name);
      if (f != it->end()) return f->second;
    }
    fail(path, line, "unknown register " + name);
  }

  void declare_regs(const std::string& decl, int line) {
    // ".reg .b32 %r<192>" or ".reg .pred p" or ".reg .b64 %SP"
    std::istringstream in(decl);
    std::string reg_kw, type;
    in >> reg_kw >> type;
    std::string rest;
    std::getline(in, rest);
    auto known = type_names().find(type.substr(1));
    if (known == type_names().end()) fail(path, line, "unsupported register type " + type);
    const Type slot_type = known->second;
    for (std::string name : split_operands(rest)) {
      name = trim(name);
      const size_t lt = name.find('<');
      if (lt != std::string::npos) {
        const std::string base = name.substr(0, lt);
        const int count = std::stoi(name.substr(lt + 1));
        // A counted declaration expands to numbered names: "%r<3>" creates %r0, %r1 and %r2.
        for (int i = 0; i < count; ++i) new_slot(base + std::to_string(i), slot_type);
      } else {
        new_slot(name, slot_type);
      }
    }
  }

  void new_slot(const std::string& name, Type type) {
    // Slots are numbered across the whole entry and are not reused when a scope closes, so a
    // hidden outer register keeps its own storage. The two pushes below keep slot_names and
    // slot_types indexed by the slot number.
    scopes.back()[name] = entry.num_slots++;
    entry.slot_names.push_back(name);
    entry.slot_types.push_back(type);
  }

  // ".local .align 8 .b8 __local_depot0[24]" and the same for .shared / .param
  void declare_array(const std::string& decl, Space space, int line, uint64_t& cursor) {
    std::istringstream in(decl);
    std::string word, name;
    int align = 1;
    uint64_t elem = 1, count = 1;
    bool external = false;
    while (in >> word) {
      if (word == ".extern") external = true;
      else if (word == ".align") in >> align;
      else if (word[0] == '.' && type_names().count(word.substr(1))) elem = type_bytes(type_names().at(word.substr(1)));
      else if (word[0] == '.') continue;
      else name = word;
    }
    const size_t br = name.find('[');
    if (br != std::string::npos) {
      const std::string n = name.substr(br + 1, name.find(']') - br - 1);
      // Empty brackets, as in "name[]", give a size of 0; a name without brackets is a single
      // element.
      count = n.empty() ? 0 : std::stoull(n);
      name = name.substr(0, br);
    }
    if (name.empty()) fail(path, line, "unsupported declaration: " + decl);
    Symbol s;
    s.name = name;
    s.space = space;
    s.align = align;
    s.size = elem * count;
    // An external shared array has no fixed place: it gets no address here and does not move the
    // cursor, so it adds nothing to the static shared size.
    s.external_shared = external && space == Space::Shared;
    if (!s.external_shared) {
      // Rounds the cursor up to the alignment before placing the array. With the cursor at 20 and
      // .align 8, (20 + 7) / 8 * 8 gives address 24; a 24-byte array then leaves the cursor at 48.
      // The caller owns the cursor, and its final value is the size of that space.
      cursor = (cursor + align - 1) / align * align;
      s.address = cursor;
      cursor += s.size;
    }
    add_symbol(s);
  }

  // Tries the forms in a fixed order: vector, memory, special register, register, float bits,
  // integer, symbol, sink, and at last label. The label case takes whatever is left, so a misspelt
  // symbol is not refused here but in finish, once the labels are known.
  Operand parse_operand(const std::string& text, int line) {
    Operand op;
    const std::string s = trim(text);
    if (s.empty()) fail(path, line, "empty operand");
    if (s[0] == '{') {
      op.kind = Operand::Vec;
      op.vec_begin = static_cast<int>(entry.vec_slots.size());
      for (const std::string& r : split_operands(s.substr(1, s.size() - 2))) {
        // "_" in a vector is stored as slot -1, which keeps the positions of the other elements.
        // Other elements must be registers; find_reg fails on anything else.
        entry.vec_slots.push_back(r == "_" ? -1 : find_reg(r, line));
        ++op.vec_count;
      }
      return op;
    }
    if (s[0] == '[') {
      op.kind = Operand::Mem;
      std::string inner = trim(s.substr(1, s.size() - 2));
      std::string base = inner;
      int64_t offset = 0;
      const size_t plus = inner.find('+');
      if (plus != std::string::npos) {
        base = trim(inner.substr(0, plus));
        bool ok;
        // A negative offset is written after the plus, as in "[%rd4+-16]", and parse_integer takes
        // the sign, giving -16.
        offset = parse_integer(trim(inner.substr(plus + 1)), ok);
        if (!ok) fail(path, line, "unsupported address " + s);
      }
      // Registers need no '%' (inline assembly declares names such as remAddr32).
      if (base[0] == '%' || find_reg_or_none(base) >= 0) {
        op.reg = find_reg(base, line);
      } else {
        bool ok;
        const int64_t absolute = parse_integer(base, ok);
        if (ok) {
          // An address with a plain number as its base leaves both reg and symbol at -1, and the
          // number is added to the offset: "[16]" gives imm 16.
          offset += absolute;
        } else {
          auto f = symbol_index.find(base);
          if (f == symbol_index.end()) fail(path, line, "unknown symbol " + base);
          op.symbol = f->second;
        }
      }
      op.imm = offset;
      return op;
    }
    static const std::unordered_map<std::string, Special> specials = {
        {"%tid.x", kTidX},       {"%tid.y", kTidY},       {"%tid.z", kTidZ},       {"%ntid.x", kNtidX},
        {"%ntid.y", kNtidY},     {"%ntid.z", kNtidZ},     {"%ctaid.x", kCtaidX},   {"%ctaid.y", kCtaidY},
        {"%ctaid.z", kCtaidZ},   {"%nctaid.x", kNctaidX}, {"%nctaid.y", kNctaidY}, {"%nctaid.z", kNctaidZ},
        {"%laneid", kLaneid},    {"%warpid", kWarpid},    {"%envreg1", kEnvreg1},  {"%envreg2", kEnvreg2},
        {"%cluster_ctarank", kClusterCtarank}};
    // Looked up before the registers and before the '%' test below, which would otherwise report
    // these names as unknown registers.
    auto sp = specials.find(s);
    if (sp != specials.end()) {
      op.kind = Operand::SpecialReg;
      op.imm = sp->second;
      return op;
    }
    const int slot = find_reg_or_none(s);
    if (slot >= 0) {
      op.kind = Operand::Reg;
      op.reg = slot;
      return op;
    }
    if (s[0] == '%') fail(path, line, "unknown register " + s);
    // "0f" and 8 hex digits is a float given by its bits, which are stored unconverted: 0f3F800000
    // is 1.0f and gives imm 0x3F800000. The 18-character "0d" form below does the same for a
    // double.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'f' || s[1] == 'F') && s.size() == 10) {
      op.kind = Operand::Imm;
      op.imm = static_cast<int64_t>(std::stoull(s.substr(2), nullptr, 16));
      return op;
    }
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'd' || s[1] == 'D') && s.size() == 18) {
      op.kind = Operand::Imm;
      op.imm = static_cast<int64_t>(std::stoull(s.substr(2), nullptr, 16));
      return op;
    }
    bool ok;
    const int64_t v = parse_integer(s, ok);
    if (ok) {
      op.kind = Operand::Imm;
      op.imm = v;
      return op;
    }
    auto f = symbol_index.find(s);
    if (f != symbol_index.end()) {
      op.kind = Operand::Symbol;
      op.symbol = f->second;
      return op;
    }
    if (s == "_") {
      op.kind = Operand::Sink;
      return op;
    }
    // A label (branch target), resolved when its block closes.
    op.kind = Operand::Label;
    label_use_names.push_back(s);
    label_targets.push_back(-1);
    open_label_uses.back().push_back(static_cast<int>(label_use_names.size()) - 1);
    // Until finish runs, imm holds the use number as a negative value: use 0 is stored as -1, use
    // 1 as -2. The list has already grown by this use, so its size is the use number plus 1.
    op.imm = -static_cast<int64_t>(label_use_names.size());
    return op;
  }

  int find_reg_or_none(const std::string& name) {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      auto f = it->find(name);
      if (f != it->end()) return f->second;
    }
    return -1;
  }

  void instruction(const std::string& text, int line);
  void finish();
};

// Decodes one statement in stages: the guard, the opcode's suffixes, then a branch per mnemonic
// family that picks the Op and parses the operands, and last the checks that need both. Parsing an
// operand has side effects on the entry's vec_slots and the label uses, so each operand must be
// parsed once and in order.
void Entry_parser::instruction(const std::string& stmt, int line) {
  Instr in;
  in.line = line;
  std::string s = stmt;
  // "@!%p1 bra L" sets pred to the slot of %p1 and pred_negated to true, then goes on with "bra
  // L". Without a guard pred stays -1.
  if (s[0] == '@') {
    size_t sp = s.find_first_of(" \t");
    std::string p = s.substr(1, sp - 1);
    if (p[0] == '!') in.pred_negated = true, p = p.substr(1);
    in.pred = find_reg(p, line);
    s = trim(s.substr(sp));
  }
  const size_t sp = s.find_first_of(" \t");
  const std::string opcode = s.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : trim(s.substr(sp));
  std::vector<std::string> parts = split_dots(opcode);
  const std::string& base = parts[0];
  // Ends in a throw, so the branches below call it without a return after it.
  auto unsupported = [&]() -> void { fail(path, line, "unsupported instruction: " + stmt); };

  // Modifiers and types.
  std::vector<Type> types;
  // Types are collected in the order written, and other suffixes either set a field or are passed
  // over by name. One that is not listed is refused, so that a form with a different meaning is
  // not executed as if the suffix were absent. Some are accepted only with their own mnemonic,
  // checked through base.
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& m = parts[i];
    auto t = type_names().find(m);
    if (t != type_names().end()) {
      types.push_back(t->second);
      continue;
    }
    if (m == "ftz") in.ftz = true;
    else if (m == "sat") in.sat = true;
    else if (m == "approx") in.approx = true;
    else if (m == "uni") in.uni = true;
    else if (m == "rn") in.round = kRn;
    else if (m == "rz") in.round = kRz;
    else if (m == "rm") in.round = kRm;
    else if (m == "rp") in.round = kRp;
    else if (m == "rni") in.round = kRni;
    else if (m == "rzi") in.round = kRzi;
    else if (m == "rmi") in.round = kRmi;
    else if (m == "rpi") in.round = kRpi;
    else if (m == "wide" || m == "hi") continue;  // mul and mad read them below
    else if (m == "lo") continue;
    else if (m == "global") in.space = Space::Global;
    // Without cluster launches a cluster is its one CTA, whose shared::cta window is its
    // shared::cluster window too (mapa refuses any other CTA).
    else if (m == "shared" || m == "shared::cta" || m == "shared::cluster") in.space = Space::Shared;
    else if (m == "relaxed") in.sem = kRelaxed;
    else if (m == "acquire") in.sem = kAcquire;
    else if (m == "release") in.sem = kRelease;
    else if (m == "noinc" && base == "cp") in.noinc = true;
    else if ((m == "init" || m == "parity" || m == "try_wait") && base == "mbarrier") continue;
    else if (m == "mbarrier" && base == "cp") continue;
    else if ((m == "mbarrier_init" || m == "cluster") && base == "fence") continue;
    else if (m == "add" && base == "atom") continue;
    else if (m == "local") in.space = Space::Local;
    else if (m == "param") in.space = Space::Param;
    else if (m == "const") in.space = Space::Const;
    else if (m == "v2") in.vec = 2;
    else if (m == "v4") in.vec = 4;
    else if (m == "trans") in.trans = true;
    else if (m == "x1") in.vec = 1;
    else if (m == "x2") in.vec = 2;
    else if (m == "x4") in.vec = 4;
    else if (m == "up") in.shfl = kShflUp;
    else if (m == "down") in.shfl = kShflDown;
    else if (m == "bfly") in.shfl = kShflBfly;
    else if (m == "idx") in.shfl = kShflIdx;
    else if (m == "all" && base == "vote") in.vote_all = true;
    else if (m == "ballot" && base == "vote") in.vote_ballot = true;
    else if (m == "any" && base == "vote") continue;
    else if (m == "L2" && base == "prefetch") continue;
    else if (m == "eq") in.cmp = kEq;
    else if (m == "ne") in.cmp = kNe;
    else if (m == "lt") in.cmp = kLt;
    else if (m == "le") in.cmp = kLe;
    else if (m == "gt") in.cmp = kGt;
    else if (m == "ge") in.cmp = kGe;
    else if (m == "equ") in.cmp = kEqu;
    else if (m == "neu") in.cmp = kNeu;
    else if (m == "ltu") in.cmp = kLtu;
    else if (m == "leu") in.cmp = kLeu;
    else if (m == "gtu") in.cmp = kGtu;
    else if (m == "geu") in.cmp = kGeu;
    else if (m == "num") in.cmp = kNum;
    else if (m == "nan") in.cmp = kNan;
    else if (m.size() > 4 && m[0] == 'm' && m.find('n') != std::string::npos && m.find('k') != std::string::npos)
      in.shape_n = static_cast<uint16_t>(std::stoi(m.substr(m.find('n') + 1)));
    else if (m == "sync" || m == "aligned" || m == "cg" || m == "ca" || m == "L2::128B" || m == "L2::64B" ||
             m == "L2::256B" || m == "async" || m == "mma_async" || m == "cta" || m == "to" || m == "proxy" ||
             m == "m8n8" || m == "weak" || m == "nc" || m == "volatile" || m == "gpu" ||
             m == "sys" || m == "commit_group" || m == "wait_all" || m == "wait_group" || m == "fence" ||
             m == "arrive" || m == "warp" || m == "gl" || m == "mma" || m == "inc" || m == "dec")
      continue;
    else
      unsupported();
  }
  // The order of the suffixes decides: cvt.rn.f32.s32 converts from S32 (type2) to F32 (type).
  // With a single type, type2 stays None.
  if (!types.empty()) in.type = types[0];
  if (types.size() > 1) in.type2 = types[1];

  std::vector<std::string> operand_texts = split_operands(rest);
  auto add_operands = [&](size_t from = 0) {
    for (size_t i = from; i < operand_texts.size(); ++i) {
      std::string t = operand_texts[i];
      // "%r1|%p1" names two destinations and becomes two operands, so the sources after it start
      // at index 2 instead of 1.
      const size_t bar = t.find('|');
      if (bar != std::string::npos && t[0] != '{') {
        in.ops[in.nops++] = parse_operand(t.substr(0, bar), line);
        in.ops[in.nops++] = parse_operand(t.substr(bar + 1), line);
        continue;
      }
      if (in.nops >= 8) unsupported();
      in.ops[in.nops++] = parse_operand(t, line);
    }
  };

  // Built once, on first use, from the rows whose mnemonic is not empty. An operation with an
  // empty mnemonic needs a branch of its own below to be reachable.
  static const std::unordered_map<std::string, Op> simple = [] {
    std::unordered_map<std::string, Op> m;
#define ZEMU_MNEMONIC(name, mnemonic, executor, issue, operand0) \
  if (*mnemonic) m.emplace(mnemonic, Op::name);
    ZEMU_OPERATIONS(ZEMU_MNEMONIC)
#undef ZEMU_MNEMONIC
    return m;
  }();

  if (base == "mul" || base == "mad") {
    const bool mul = base == "mul";
    // The plain Op covers the .lo form. For .wide and .hi the Op alone records the difference, and
    // type keeps the type as written: mul.wide.u32 is MulWide with type U32.
    in.op = mul ? Op::Mul : Op::Mad;
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "wide") in.op = mul ? Op::MulWide : Op::MadWide;
      if (parts[i] == "hi") in.op = mul ? Op::MulHi : Op::MadHi;
      if (parts[i] == "cc") unsupported();
    }
    add_operands();
  } else if (base == "cvta") {
    in.op = Op::Cvta;
    for (size_t i = 1; i < parts.size(); ++i)
      if (parts[i] == "to") in.op = Op::CvtaTo;
    add_operands();
  } else if (base == "bar" || base == "barrier") {
    // bar.warp.sync synchronises a warp and has its own Op. The other forms differ only in whether
    // "arrive" occurs among the suffixes.
    if (parts.size() > 1 && parts[1] == "warp") {
      in.op = Op::BarWarpSync;
    } else {
      bool arrive = false;
      for (const auto& p : parts) arrive = arrive || p == "arrive";
      bool red = false;
      for (const auto& p : parts) red = red || p == "red";
      if (red) unsupported();
      in.op = arrive ? Op::BarArrive : Op::BarSync;
    }
    add_operands();
  } else if (base == "cp" && parts.size() > 2 && parts[1] == "async" && parts[2] == "mbarrier") {
    // cp.async.mbarrier.arrive{.noinc}.shared{::cta}.b64 [mbar]
    if (parts.size() < 4 || parts[3] != "arrive") unsupported();
    in.op = Op::CpAsyncMbarrierArrive;
    add_operands();
  } else if (base == "cp" && parts.size() > 1 && parts[1] == "async") {
    // The conditional yields a temporary string, and binding it to a const reference keeps it
    // alive to the end of this block.
    const std::string& what = parts.size() > 2 ? parts[2] : "";
    if (what == "commit_group") in.op = Op::CpAsyncCommit;
    else if (what == "wait_all") in.op = Op::CpAsyncWaitAll;
    else if (what == "wait_group") in.op = Op::CpAsyncWaitGroup;
    else if (what == "cg" || what == "ca") in.op = Op::CpAsync;
    else unsupported();
    add_operands();
  } else if (base == "fence") {
    // Compared as a whole opcode, so another semantics or scope on this fence is refused rather
    // than treated the same.
    if (opcode == "fence.mbarrier_init.release.cluster") in.op = Op::FenceMbarrierInit;
    else if (opcode.find("proxy.async") != std::string::npos) in.op = Op::FenceProxyAsync;
    else unsupported();
  } else if (base == "mbarrier") {
    // mbarrier.init / .arrive (count 1 or the operand's) / .try_wait.parity on the CTA's own
    // shared memory; the other forms (expect_tx, test_wait, the state form of try_wait) are not used.
    const std::string& what = parts.size() > 1 ? parts[1] : "";
    if (what == "init") in.op = Op::MbarrierInit;
    else if (what == "arrive") in.op = Op::MbarrierArrive;
    else if (what == "try_wait" && opcode.find(".parity") != std::string::npos) in.op = Op::MbarrierTryWait;
    else unsupported();
    // The suffix loop has already read the type, so this also refuses a form written without .b64.
    if (in.type != Type::B64) unsupported();
    add_operands();
  } else if (base == "atom") {
    // atom{.sem}{.scope}{.space}.add.u32: the one atomic form used (a grid barrier's counter).
    if (opcode.find(".add") == std::string::npos || in.type != Type::U32) unsupported();
    in.op = Op::Atom;
    add_operands();
  } else if (base == "wgmma") {
    const std::string& what = parts.size() > 1 ? parts[1] : "";
    if (what == "fence") in.op = Op::WgmmaFence;
    else if (what == "commit_group") in.op = Op::WgmmaCommit;
    else if (what == "wait_group") in.op = Op::WgmmaWait;
    else if (what == "mma_async") in.op = Op::WgmmaMma;
    else unsupported();
    if (in.op == Op::WgmmaMma) {
      // .f32.bf16.bf16: type = accumulator, type2 = inputs
      if (types.size() != 3 || types[0] != Type::F32 || types[1] != types[2] ||
          (types[1] != Type::BF16 && types[1] != Type::F16) || in.shape_n == 0 || in.shape_n % 8 != 0)
        unsupported();
      in.type2 = types[1];
    }
    add_operands();
  } else if (base == "setmaxnreg") {
    // setmaxnreg.{inc,dec}.sync.aligned.u32 count: the count is an immediate.
    const std::string& action = parts.size() > 1 ? parts[1] : "";
    if (action != "inc" && action != "dec") unsupported();
    in.op = action == "inc" ? Op::SetmaxnregInc : Op::SetmaxnregDec;
    add_operands();
    if (in.nops != 1 || in.ops[0].kind != Operand::Imm || in.type != Type::U32) unsupported();
  } else if (base == "call") {
    // call.uni (retval0), vprintf, (param0, param1)
    if (rest.find("vprintf") == std::string::npos) unsupported();
    in.op = Op::CallVprintf;
    // The last pair of parentheses holds the arguments and the first pair the return value. The
    // operands end up as the return parameter, the format parameter and the argument buffer, in
    // that order; at() throws if there are fewer than two arguments.
    const size_t open = rest.rfind('(');
    const size_t close = rest.rfind(')');
    const std::vector<std::string> args = split_operands(rest.substr(open + 1, close - open - 1));
    const size_t ret_open = rest.find('(');
    const std::string ret = trim(rest.substr(ret_open + 1, rest.find(')') - ret_open - 1));
    for (const std::string& a : {ret, args.at(0), args.at(1)}) in.ops[in.nops++] = parse_operand(a, line);
  } else {
    auto f = simple.find(base);
    if (f == simple.end()) unsupported();
    in.op = f->second;
    add_operands();
  }
  // Conversions to 16-bit floats round to nearest only.
  const bool to_half = in.type == Type::F16 || in.type == Type::BF16 || in.type == Type::F16x2 || in.type == Type::BF16x2;
  // The integer roundings such as .rzi are separate values and are not what this tests.
  if (in.op == Op::Cvt && to_half && (in.round == kRz || in.round == kRm || in.round == kRp)) unsupported();
  if (in.op == Op::Ld || in.op == Op::St || in.op == Op::Stmatrix || in.op == Op::Ldmatrix || in.op == Op::CpAsync) {
    // Generic accesses get a site too, since a generic address may turn out to lie in shared
    // memory. Numbers run from 0 without gaps within the entry, so num_shared_sites can size a
    // table indexed by them.
    if (in.space == Space::Shared || in.space == Space::Generic) in.shared_site = entry.num_shared_sites++;
  }
  // Appended last, so the instruction's index equals the code size before it, which is the value a
  // label in front of it recorded.
  entry.code.push_back(in);
}

// Runs once, after the entry's last instruction. It resolves the outermost block, which has no
// close_scope call of its own, and then replaces the encoded use numbers with instruction indexes.
void Entry_parser::finish() {
  resolve_labels_of_scope();
  for (Instr& in : entry.code) {
    for (int i = 0; i < in.nops; ++i) {
      Operand& op = in.ops[i];
      if (op.kind != Operand::Label) continue;
      // Undoes the encoding from parse_operand: an imm of -3 is use 2.
      const size_t use = static_cast<size_t>(-op.imm - 1);
      if (label_targets[use] < 0) fail(path, in.line, "unknown label or symbol " + label_use_names[use]);
      op.imm = label_targets[use];
    }
  }
}

void parse_global(Module& module, const std::string& stmt, int line, const std::string& path) {
  // .global .align 1 .b8 $str[30] = {65, 115, ...}
  std::string decl = stmt;
  std::string init;
  const size_t eq = stmt.find('=');
  if (eq != std::string::npos) {
    decl = trim(stmt.substr(0, eq));
    init = trim(stmt.substr(eq + 1));
  }
  std::istringstream in(decl);
  std::string word, name;
  int align = 1;
  uint64_t elem = 1;
  while (in >> word) {
    if (word == ".align") in >> align;
    else if (word[0] == '.' && type_names().count(word.substr(1))) elem = type_bytes(type_names().at(word.substr(1)));
    else if (word[0] != '.') name = word;
  }
  uint64_t count = 1;
  const size_t br = name.find('[');
  if (br != std::string::npos) {
    count = std::stoull(name.substr(br + 1));
    name = name.substr(0, br);
  }
  // At least one byte is allocated, so even a variable of size 0 has a real host address. Bytes
  // without an initialiser stay zero.
  std::vector<uint8_t> data(std::max<uint64_t>(elem * count, 1), 0);
  if (!init.empty()) {
    if (elem != 1) fail(path, line, "unsupported initialiser of " + name);
    size_t i = 0;
    // Values beyond the declared size make at() throw; fewer values leave the rest zero.
    for (const std::string& v : split_operands(init.substr(1, init.size() - 2))) data.at(i++) = static_cast<uint8_t>(std::stoi(v));
  }
  module.global_data.push_back(std::move(data));
  Symbol s;
  s.name = name;
  s.space = Space::Global;
  s.align = align;
  s.size = elem * count;
  // The address is that of the inner vector's buffer. It survives growth of global_data, because
  // moving a vector hands over its buffer. It would not follow a copy of the Module: the copy's
  // symbols would still point into the original's storage.
  s.address = reinterpret_cast<uint64_t>(module.global_data.back().data());
  module.globals.push_back(s);
}

}  // namespace

// Walks the statements once, in order. Module-scope variables are gathered in module.globals as
// they appear, and an entry's body is consumed by the inner loop, so the outer loop sees only
// module-level statements. An error leaves the module partly filled.
void parse_ptx(const std::string& text, const std::string& path, Module& module) {
  module.path = path;
  const std::vector<Statement> stmts = statements(text);
  size_t i = 0;
  while (i < stmts.size()) {
    const Statement& st = stmts[i];
    if (st.kind != Statement::Plain || st.text.empty()) {
      ++i;
      continue;
    }
    const std::string& t = st.text;
    if (t.rfind(".global", 0) == 0) {
      parse_global(module, t, st.line, path);
      ++i;
      continue;
    }
    if (t.rfind(".extern .func", 0) == 0 || t.rfind(".extern .shared", 0) == 0 || t.rfind(".shared", 0) == 0 ||
        t.rfind(".const", 0) == 0) {
      if (t.rfind(".extern .shared", 0) == 0 || t.rfind(".shared", 0) == 0) {
        // Module-scope shared arrays become entry symbols when an entry starts.
        Symbol s;
        std::istringstream in(t);
        std::string w;
        while (in >> w)
          if (w[0] != '.' && !std::isdigit(static_cast<unsigned char>(w[0]))) s.name = w.substr(0, w.find('['));
        s.space = Space::Shared;
        s.external_shared = t.find(".extern") != std::string::npos;
        s.align = 128;
        // Only the external form is accepted at module scope. It has no size or address of its own
        // and is copied into each entry that follows.
        if (!s.external_shared) fail(path, st.line, "unsupported module-scope shared variable");
        module.globals.push_back(s);
      } else if (t.rfind(".const", 0) == 0) {
        fail(path, st.line, "unsupported constant bank variable");
      }
      ++i;
      continue;
    }
    const size_t entry_pos = t.find(".entry");
    if (entry_pos == std::string::npos) fail(path, st.line, "unsupported module statement: " + t);
    // The header: the entry's name and parameter list (directives such as .maxntid after it are
    // ignored); the body follows as a braced block.
    const std::string header = t.substr(entry_pos + 6);
    const size_t paren = header.find('(');
    module.entries.emplace_back();
    Entry& e = module.entries.back();
    e.name = trim(header.substr(0, paren));
    Entry_parser p{module, e, path};
    // The globals go in first, so a global has the same symbol index as in module.globals. An
    // entry sees those declared before it in the text.
    for (const Symbol& g : module.globals) p.add_symbol(g);
    uint64_t param_cursor = 0;
    const size_t close = header.rfind(')');
    if (paren != std::string::npos && close != std::string::npos) {
      for (const std::string& decl : split_operands(header.substr(paren + 1, close - paren - 1)))
        p.declare_array(decl, Space::Param, st.line, param_cursor);
    }
    e.param_bytes = param_cursor;
    ++i;
    if (i >= stmts.size() || stmts[i].kind != Statement::Open) fail(path, st.line, "entry without a body");
    int depth = 0;
    uint64_t shared_cursor = 0, local_cursor = 0, call_cursor = 0;
    for (; i < stmts.size(); ++i) {
      const Statement& b = stmts[i];
      if (b.kind == Statement::Open) {
        ++depth;
        // The first Open is the body itself and uses the scope the parser started with, so
        // open_scope and close_scope pair up for nested blocks only.
        if (depth > 1) p.open_scope();
        continue;
      }
      if (b.kind == Statement::Close) {
        if (depth > 1) p.close_scope();
        if (--depth == 0) {
          // The break skips the loop's own increment, so the closing brace is stepped over here.
          ++i;
          break;
        }
        continue;
      }
      if (b.kind == Statement::Label) {
        // A label stands for the next instruction to be appended. One placed after the last
        // instruction gets an index equal to the code size.
        p.label_scopes.back()[b.text] = static_cast<int>(e.code.size());
        continue;
      }
      const std::string& s = b.text;
      if (s.empty()) continue;
      if (s.rfind(".pragma", 0) == 0) continue;  // optimisation hints
      if (s.rfind(".reg", 0) == 0) p.declare_regs(s, b.line);
      else if (s.rfind(".local", 0) == 0) p.declare_array(s, Space::Local, b.line, local_cursor);
      else if (s.rfind(".shared", 0) == 0) p.declare_array(s, Space::Shared, b.line, shared_cursor);
      else if (s.rfind(".param", 0) == 0) {
        // Call parameters live in a per-thread area of their own.
        p.declare_array(s, Space::Param, b.line, call_cursor);
        // declare_array has just appended this symbol, so back() is the right one. The offset
        // separates call parameters from entry parameters, which start at 0: two 8-byte ones land
        // at 1048576 and 1048584. The cursor runs on through the entry, so parameters of different
        // calls do not overlap.
        e.symbols.back().address += kCallParamBase;
      }
      else if (s[0] == '.') fail(path, b.line, "unsupported directive: " + s);
      else p.instruction(s, b.line);
    }
    // Must follow the whole body, since a branch may name a label that comes later. Until then
    // label operands hold use numbers, not targets.
    p.finish();
    e.static_shared_bytes = shared_cursor;
    e.local_bytes = local_cursor;
    e.call_param_bytes = call_cursor;
    module.entry_index[e.name] = static_cast<int>(module.entries.size()) - 1;
  }
}

}  // namespace zemu
