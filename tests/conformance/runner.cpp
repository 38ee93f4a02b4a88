// Runs the W3C XML conformance cases through qel_tree_parse.
//
//   runner <xmlconf-dir> <report.md>
//
// Every case is parsed twice: with the default options and with
// allow_doctype on.  Two rules are checked (judge() states them exactly):
//   not-wf       no not-well-formed case is accepted, except with
//                allow_doctype on when its fault can lie only in an external
//                DTD subset, which the engine never reads;
//   well-formed  valid and invalid cases (both well-formed) that are
//                namespace-well-formed are accepted, or refused only for
//                what the engine refuses by policy: a document type
//                declaration (default options), an internal subset, an
//                entity that only the unread external subset declares.
// Cases written for XML 1.1 or Namespaces 1.1 fall under neither rule (the
// engine is an XML 1.0 processor), and "error" cases are only listed.
// A third rule holds for every document the engine accepts, of any case:
//   restore      its saved image restores (the document verifier takes it)
//                to a document that writes the same XML.  The
// report lists every case outside the rules by status.  The last line
// printed is "N passed, N failed"; the exit status is non-zero when a rule
// is broken.
//
// Built with QEL_CONFORMANCE_HOOK, the cases are judged as the R package
// parses them, with its hook for encodings Expat does not know (over the C
// library's iconv), and the report lists the cases whose status the hook
// changes.
#include <expat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"
#include "qelml.h"

#if defined(QEL_CONFORMANCE_HOOK)
extern "C" qel_status rbind_encoding_hook(void *hook_data, const char *name,
                                          qel_encoding_map *map);
#endif

namespace {

struct Case {
  std::string id, type, uri, entities, ns, edition, recommendation, version;
  std::string path;  // resolved file name
  std::string catalogue;
  bool has_doctype = false;
  bool has_subset = false;
  qel_status plain = QEL_OK, doctype = QEL_OK;
  std::string plain_msg, doctype_msg;
  // Without the encoding hook, when the runner has one.
  qel_status plain_bare = QEL_OK, doctype_bare = QEL_OK;
  std::string plain_bare_msg;
  std::string restore_fault;  // why a saved image did not come back
  std::string rule;           // "not-wf", "valid" or "" when no rule applies
  std::string verdict;        // "pass", "FAIL" or the reason it is not checked
};

bool read_file(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The catalogues are plain markup; the only constructs that matter are
// comments (skipped) and TEST start tags, whose attributes are read here.
std::vector<Case> scan_catalogue(const std::string &file,
                                 const std::string &text) {
  std::vector<Case> cases;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lt = text.find('<', pos);
    if (lt == std::string::npos) break;
    if (text.compare(lt, 4, "<!--") == 0) {
      size_t end = text.find("-->", lt + 4);
      pos = end == std::string::npos ? text.size() : end + 3;
      continue;
    }
    pos = lt + 1;
    if (text.compare(lt, 5, "<TEST") != 0 || lt + 5 >= text.size() ||
        !isspace((unsigned char)text[lt + 5]))
      continue;
    std::map<std::string, std::string> attrs;
    size_t i = lt + 5;
    while (i < text.size() && text[i] != '>') {
      while (i < text.size() && isspace((unsigned char)text[i])) ++i;
      size_t name_start = i;
      while (i < text.size() &&
             (isalnum((unsigned char)text[i]) || text[i] == '-' ||
              text[i] == '_' || text[i] == ':'))
        ++i;
      std::string name = text.substr(name_start, i - name_start);
      while (i < text.size() && isspace((unsigned char)text[i])) ++i;
      if (name.empty() || i >= text.size() || text[i] != '=') break;
      ++i;
      while (i < text.size() && isspace((unsigned char)text[i])) ++i;
      if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) break;
      char quote = text[i++];
      size_t close = text.find(quote, i);
      if (close == std::string::npos) break;
      attrs[name] = text.substr(i, close - i);
      i = close + 1;
    }
    pos = i;
    Case c;
    c.id = attrs["ID"];
    c.type = attrs["TYPE"];
    c.uri = attrs["URI"];
    c.entities = attrs.count("ENTITIES") ? attrs["ENTITIES"] : "none";
    c.ns = attrs["NAMESPACE"];
    c.edition = attrs["EDITION"];
    c.recommendation = attrs["RECOMMENDATION"];
    c.version = attrs["VERSION"];
    c.catalogue = file;
    // URIs are relative to the catalogue's own directory (the xml:base
    // values in the master file say the same, except for one misspelt
    // directory).
    c.path = dir_of(file) + c.uri;
    cases.push_back(c);
  }
  return cases;
}

// Whether the document has a document type declaration, and an internal
// subset, as plain Expat sees it (the encoding of the file is Expat's
// business, so UTF-16 cases are read correctly).
struct DoctypeProbe {
  XML_Parser parser;
  bool seen = false, subset = false, root = false;
};

void XMLCALL probe_doctype(void *u, const XML_Char *, const XML_Char *,
                           const XML_Char *, int has_internal_subset) {
  DoctypeProbe *p = static_cast<DoctypeProbe *>(u);
  p->seen = true;
  p->subset = has_internal_subset != 0;
  XML_StopParser(p->parser, XML_FALSE);
}

void XMLCALL probe_start(void *u, const XML_Char *, const XML_Char **) {
  DoctypeProbe *p = static_cast<DoctypeProbe *>(u);
  p->root = true;
  XML_StopParser(p->parser, XML_FALSE);  // past the prolog: no declaration
}

void probe(const std::string &bytes, Case *c) {
  DoctypeProbe p;
  p.parser = XML_ParserCreate(nullptr);
  XML_SetUserData(p.parser, &p);
  XML_SetStartDoctypeDeclHandler(p.parser, probe_doctype);
  XML_SetStartElementHandler(p.parser, probe_start);
  XML_Parse(p.parser, bytes.data(), (int)bytes.size(), XML_TRUE);
  XML_ParserFree(p.parser);
  // Expat may stop at an error before it reaches the root element; a plain
  // byte search then catches the ASCII-compatible declarations it missed.
  if (!p.seen && !p.root && bytes.find("<!DOCTYPE") != std::string::npos)
    p.seen = true;
  c->has_doctype = p.seen;
  c->has_subset = p.subset;
}

#if defined(QEL_CONFORMANCE_HOOK)
constexpr bool have_hook = true;
#else
constexpr bool have_hook = false;
#endif

std::string written(const qel_document *doc) {
  char *text = nullptr;
  size_t len = 0;
  if (qel_serialize(doc, 0, &text, &len) != QEL_OK) return "(refused)";
  std::string out(text, len);
  free(text);
  return out;
}

// Saves the document, restores the image and compares what both write;
// the fault, or empty.
std::string round_trip(const qel_document *doc) {
  std::string image(qel_document_saved_size(doc), '\0');
  if (image.empty() ||
      qel_document_save(doc, &image[0], image.size()) != QEL_OK)
    return "saving failed";
  qel_document *back = nullptr;
  const char *why = nullptr;
  const qel_status s =
      qel_document_restore(image.data(), image.size(), &back, &why);
  if (s != QEL_OK)
    return std::string("restore refused: ") + (why ? why : qel_status_name(s));
  std::string fault;
  if (qel_node_count(back) != qel_node_count(doc) ||
      written(back) != written(doc))
    fault = "the restored document differs";
  qel_document_free(back);
  return fault;
}

qel_status parse(const std::string &bytes, bool allow_doctype, std::string *msg,
                 bool hook = have_hook, std::string *restore_fault = nullptr) {
  qel_options opt;
  qel_options_init(&opt);
  opt.allow_doctype = allow_doctype ? 1 : 0;
  qel_document *doc = nullptr;
  qel_error err;
  memset(&err, 0, sizeof err);
  qel_status s;
  if (hook) {
    qel_tree *tree = nullptr;
    s = qel_tree_begin(&tree, &opt);
    if (s != QEL_OK) return s;
#if defined(QEL_CONFORMANCE_HOOK)
    qel_tree_set_encoding_hook(tree, rbind_encoding_hook, nullptr);
#endif
    s = qel_tree_feed(tree, bytes.data(), bytes.size());
    if (s == QEL_OK) {
      s = qel_tree_end(tree, &doc, &err);
    } else {
      qel_tree_error(tree, &err);
      qel_tree_abort(tree);
    }
  } else {
    s = qel_tree_parse(&doc, bytes.data(), bytes.size(), &opt, &err);
  }
  if (doc && restore_fault && restore_fault->empty())
    *restore_fault = round_trip(doc);
  qel_document_free(doc);
  *msg = err.message;
  return s;
}

bool in_xml11(const Case &c) {
  return c.recommendation == "XML1.1" || c.recommendation == "NS1.1" ||
         c.version == "1.1";
}

// Whether the fault of a not-wf case can lie only in its external DTD
// subset: the document names one, has no internal subset, and the catalogue
// says parameter entities are involved.  The engine never reads external
// entities, so with allow_doctype on it cannot see such a fault.
bool fault_in_external_subset(const Case &c) {
  return c.has_doctype && !c.has_subset &&
         (c.entities == "parameter" || c.entities == "both");
}

// Decides which rule a case falls under and whether it holds.
//   not-wf: refused with the default options; refused with allow_doctype
//     on as well, unless the fault can lie only in the unread external subset.
//   well-formed (valid and invalid cases that are namespace-well-formed and
//     not written for the 5th edition's names only):
//     with the default options accepted when there is no document type
//     declaration and refused for it otherwise; with allow_doctype on
//     accepted, or refused for an internal subset, or refused for an entity
//     reference that only the unread external subset could declare.
void judge(Case *c) {
  const bool ok_plain = c->plain == QEL_OK, ok_dt = c->doctype == QEL_OK;
  if (in_xml11(*c)) {
    c->verdict = "XML 1.1 case: no rule";
    return;
  }
  if (c->type == "not-wf") {
    c->rule = "not-wf";
    if (ok_plain) {
      c->verdict = "FAIL";
    } else if (ok_dt) {
      c->verdict = fault_in_external_subset(*c)
                       ? "pass (fault in the unread external subset)"
                       : "FAIL";
    } else {
      c->verdict = "pass";
    }
    return;
  }
  if (c->type == "valid" || c->type == "invalid") {
    if (c->ns == "no") {
      c->verdict = "not namespace-well-formed: no rule";
      return;
    }
    // Expat's name characters are those of editions 1 to 4; a case that is
    // well-formed only under the 5th edition's wider names is refused.  (The
    // not-wf rule needs no such exception: what the 5th edition refuses,
    // the earlier ones refuse too.)
    if (!c->edition.empty() && c->edition.find('4') == std::string::npos) {
      c->verdict = "5th-edition names: no rule";
      return;
    }
    c->rule = "well-formed";
    bool plain_ok = c->has_doctype ? c->plain == QEL_ERR_DOCTYPE : ok_plain;
    bool dt_ok = ok_dt || (c->has_subset && c->doctype == QEL_ERR_DOCTYPE) ||
                 (c->has_doctype && c->doctype == QEL_ERR_UNDEFINED_ENTITY);
    if (!plain_ok || !dt_ok) {
      c->verdict = "FAIL";
    } else if (ok_dt) {
      c->verdict = "pass (accepted)";
    } else if (c->doctype == QEL_ERR_DOCTYPE) {
      c->verdict = "pass (refused: internal subset)";
    } else {
      c->verdict = "pass (refused: entity from the external subset)";
    }
    return;
  }
  c->verdict = c->type + " case: no rule";
}

std::string status_cell(qel_status s) { return qel_status_name(s); }

void write_report(const std::string &path, const std::vector<Case> &cases,
                  int passed, int failed, int restored) {
  std::ofstream out(path);
  out << "# Conformance report\n\n";
  out << "Every case of the W3C XML conformance suite (2013-09-23) parsed "
         "with qel_tree_parse, once with the default options and once with "
         "allow_doctype on.\n\n";
  out << "Rules checked: " << passed << " passed, " << failed << " failed.\n\n";
  out << "Accepted documents saved and restored to the same XML: " << restored
      << ".\n\n";

  // Counts per type and status, for both option sets.
  for (int pass = 0; pass < 2; ++pass) {
    std::map<std::string, std::map<std::string, int>> table;
    std::map<std::string, int> columns;
    for (const Case &c : cases) {
      std::string st = status_cell(pass == 0 ? c.plain : c.doctype);
      table[c.type][st]++;
      columns[st]++;
    }
    out << "## Status counts, "
        << (pass == 0 ? "default options" : "allow_doctype on")
        << "\n\n| type |";
    for (auto &col : columns) out << " " << col.first << " |";
    out << "\n|---|";
    for (size_t i = 0; i < columns.size(); ++i) out << "---|";
    out << "\n";
    for (auto &row : table) {
      out << "| " << row.first << " |";
      for (auto &col : columns) {
        auto it = row.second.find(col.first);
        out << " " << (it == row.second.end() ? 0 : it->second) << " |";
      }
      out << "\n";
    }
    out << "\n";
  }

  // Verdicts per type.
  std::map<std::string, std::map<std::string, int>> verdicts;
  for (const Case &c : cases) verdicts[c.type][c.verdict]++;
  out << "## Verdicts\n\n| type | verdict | cases |\n|---|---|---|\n";
  for (auto &row : verdicts)
    for (auto &v : row.second)
      out << "| " << row.first << " | " << v.first << " | " << v.second
          << " |\n";
  out << "\n";

  out << "## Rule violations\n\n";
  bool any = false;
  for (const Case &c : cases) {
    if (c.restore_fault.empty()) continue;
    any = true;
    out << "- `" << c.id << "` (" << c.type << ", " << c.uri
        << "): saved and restored: " << c.restore_fault << "\n";
  }
  for (const Case &c : cases) {
    if (c.verdict != "FAIL") continue;
    any = true;
    out << "- `" << c.id << "` (" << c.type << ", " << c.uri << "): default "
        << status_cell(c.plain) << " \"" << c.plain_msg << "\"; allow_doctype "
        << status_cell(c.doctype) << " \"" << c.doctype_msg << "\"\n";
  }
  if (!any) out << "None.\n";
  out << "\n";

  out << "## Accepted not-wf cases outside the rules\n\n";
  any = false;
  for (const Case &c : cases) {
    if (c.type != "not-wf" || c.verdict == "FAIL") continue;
    if (c.plain != QEL_OK && c.doctype != QEL_OK) continue;
    any = true;
    out << "- `" << c.id << "` (" << c.uri << "): " << c.verdict << "; default "
        << status_cell(c.plain) << ", allow_doctype " << status_cell(c.doctype)
        << "\n";
  }
  if (!any) out << "None.\n";
  out << "\n";

  out << "## Well-formed cases refused\n\n"
         "Valid, invalid and error cases that at least one option set "
         "refuses, with the reason given.\n\n| case | type | default | "
         "allow_doctype | message |\n|---|---|---|---|---|\n";
  for (const Case &c : cases) {
    if (c.type == "not-wf") continue;
    if (c.plain == QEL_OK && c.doctype == QEL_OK) continue;
    const std::string &msg = c.doctype != QEL_OK ? c.doctype_msg : c.plain_msg;
    out << "| `" << c.id << "` | " << c.type << " | " << status_cell(c.plain)
        << " | " << status_cell(c.doctype) << " | " << msg << " |\n";
  }

  if (!have_hook) return;
  out << "\n## Cases whose status the encoding hook changes\n\n"
         "Statuses without the hook, then with it (default options, then "
         "allow_doctype on).\n\n| case | type | without | with | message "
         "without | message with |\n|---|---|---|---|---|---|\n";
  any = false;
  for (const Case &c : cases) {
    if (c.plain == c.plain_bare && c.doctype == c.doctype_bare) continue;
    any = true;
    out << "| `" << c.id << "` | " << c.type << " | "
        << status_cell(c.plain_bare) << ", " << status_cell(c.doctype_bare)
        << " | " << status_cell(c.plain) << ", " << status_cell(c.doctype)
        << " | " << c.plain_bare_msg << " | " << c.plain_msg << " |\n";
  }
  if (!any) out << "None.\n";
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <xmlconf-dir> <report.md>\n", argv[0]);
    return 2;
  }
  std::string base = argv[1];
  if (!base.empty() && base.back() != '/') base += '/';
  std::string master;
  if (!read_file(base + "xmlconf.xml", &master)) {
    fprintf(stderr, "cannot read %sxmlconf.xml\n", base.c_str());
    return 2;
  }
  // The master file names its catalogues as external entities of its
  // internal subset; their order there is the order of the suite.
  std::vector<Case> cases;
  std::regex entity("<!ENTITY\\s+[^\\s]+\\s+SYSTEM\\s+\"([^\"]+)\"\\s*>");
  for (std::sregex_iterator it(master.begin(), master.end(), entity), end;
       it != end; ++it) {
    std::string file = base + (*it)[1].str();
    std::string text;
    if (!read_file(file, &text)) {
      fprintf(stderr, "cannot read catalogue %s\n", file.c_str());
      return 2;
    }
    std::vector<Case> found = scan_catalogue(file, text);
    cases.insert(cases.end(), found.begin(), found.end());
  }
  if (cases.empty()) {
    fprintf(stderr, "no cases found\n");
    return 2;
  }

  int passed = 0, failed = 0, missing = 0, restored = 0;
  for (Case &c : cases) {
    std::string bytes;
    if (!read_file(c.path, &bytes)) {
      c.verdict = "file missing";
      ++missing;
      continue;
    }
    probe(bytes, &c);
    c.plain = parse(bytes, false, &c.plain_msg, have_hook, &c.restore_fault);
    c.doctype = parse(bytes, true, &c.doctype_msg, have_hook, &c.restore_fault);
    if (have_hook) {
      std::string ignored;
      c.plain_bare = parse(bytes, false, &c.plain_bare_msg, false);
      c.doctype_bare = parse(bytes, true, &ignored, false);
    } else {
      c.plain_bare = c.plain;
      c.doctype_bare = c.doctype;
      c.plain_bare_msg = c.plain_msg;
    }
    judge(&c);
    if (c.plain == QEL_OK || c.doctype == QEL_OK) {
      if (c.restore_fault.empty()) {
        ++restored;
      } else {
        ++failed;
        printf("FAIL %s (restore rule): %s: %s\n", c.id.c_str(),
               c.restore_fault.c_str(), c.path.c_str());
      }
    }
    if (c.verdict.compare(0, 4, "pass") == 0) ++passed;
    if (c.verdict == "FAIL") {
      ++failed;
      printf("FAIL %s (%s rule): default %s, allow_doctype %s: %s\n",
             c.id.c_str(), c.rule.c_str(), status_cell(c.plain).c_str(),
             status_cell(c.doctype).c_str(), c.path.c_str());
    }
  }
  if (qel_mem_live() != 0) {
    printf("FAIL %lld engine blocks still allocated after the run\n",
           (long long)qel_mem_live());
    ++failed;
  }
  write_report(argv[2], cases, passed, failed, restored);

  std::map<std::string, int> per_type;
  for (const Case &c : cases) per_type[c.type]++;
  printf("%zu cases:", cases.size());
  for (auto &t : per_type) printf(" %s %d", t.first.c_str(), t.second);
  printf(
      "; %d files missing; %d accepted documents saved and restored; "
      "report in %s\n",
      missing, restored, argv[2]);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
