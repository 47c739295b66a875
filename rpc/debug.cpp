/*
 * Builds and serves an HTML page that lists a server's registered services, their operations and
 * how often each was called. For a request, ServeHTTP has debugRows collect names and record
 * pointers from the registry into sorted rows, and debugPage has the shared template render them
 * into one string. The call counts are not part of the rows: Execute reads them while it fills the
 * template's dictionary. The template is parsed once and cached under its name, by which Execute
 * finds it again.
 */
#include "rpc/debug.hpp"

#include "platform/console.hpp"
#include "platform/http/http.hpp"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <utility>

namespace rpc {
namespace {

// Blank lines (the section markers' own) are dropped; the rest stays as written.
constexpr ctemplate::Strip kStrip = ctemplate::STRIP_BLANK_LINES;

// Points at the characters without copying them, so the text must outlive the returned value.
ctemplate::TemplateString Text(std::string_view s) { return ctemplate::TemplateString(s.data(), s.size()); }

}  // namespace

// The auto-escape pragma makes the engine HTML-escape every variable by its place in the page, so
// that no inserted value can be forgotten.
const std::string_view kDebugText = R"({{%AUTOESCAPE context="HTML"}}
<html>
	<body>
	<title>Services</title>
	{{#SERVICE}}
	<hr>
	Service {{NAME}}
	<hr>
		<table>
		<th align=center>Method</th><th align=center>Calls</th>
		{{#METHOD}}
			<tr>
			<td align=left font=fixed>{{NAME}}({{ARG_TYPE}}, {{REPLY_TYPE}}) error</td>
			<td align=center>{{CALLS}}</td>
			</tr>
		{{/METHOD}}
		</table>
	{{/SERVICE}}
	</body>
	</html>
)";

// The casts matter for names beyond ASCII: a first byte of 0xC3 counts as 195 and sorts after 'z'
// (122), while as a signed char it would be -61 and sort before every ASCII letter.
bool NameLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

bool methodArray::Less(int64_t i, int64_t j) const {
  return NameLess((*this)[static_cast<size_t>(i)].Name, (*this)[static_cast<size_t>(j)].Name);
}

void methodArray::Swap(int64_t i, int64_t j) {
  std::swap((*this)[static_cast<size_t>(i)], (*this)[static_cast<size_t>(j)]);
}

bool serviceArray::Less(int64_t i, int64_t j) const {
  return NameLess((*this)[static_cast<size_t>(i)].Name, (*this)[static_cast<size_t>(j)].Name);
}

// Exchanges whole rows, so a service's operations move along with its name.
void serviceArray::Swap(int64_t i, int64_t j) {
  std::swap((*this)[static_cast<size_t>(i)], (*this)[static_cast<size_t>(j)]);
}

DebugTemplate::DebugTemplate(std::string name, std::string_view text)
    : name_(std::move(name)), cache_(std::make_unique<ctemplate::TemplateCache>()) {
  // The name and the strip mode together are the cache key; Execute must pass the same pair to
  // find the parsed text.
  parsed_ = cache_->StringToTemplateCache(Text(name_), Text(text), kStrip);
  // Frozen, the cache never loads or reloads, so expansions share it read-only.
  cache_->Freeze();
}

// Defined here because the header only forward-declares TemplateCache, and deleting one needs the
// complete type.
DebugTemplate::~DebugTemplate() = default;

platform::Error DebugTemplate::Execute(const serviceArray& services, std::string* out) const {
  if (!parsed_) return platform::Error::New("template: " + name_ + ": not parsed");
  ctemplate::TemplateDictionary page("page");
  for (const debugService& svc : services) {
    // Each added dictionary repeats the SERVICE block once. Without services the block is left out
    // and only the page's frame is rendered.
    ctemplate::TemplateDictionary* section = page.AddSectionDictionary("SERVICE");
    section->SetValue("NAME", Text(svc.Name));
    for (const debugMethod& m : svc.Method) {
      ctemplate::TemplateDictionary* row = section->AddSectionDictionary("METHOD");
      row->SetValue("NAME", Text(m.Name));
      row->SetValue("ARG_TYPE", Text(m.Type->ArgType->String()));
      row->SetValue("REPLY_TYPE", Text(m.Type->ReplyType->String()));
      // SetValue copies the text into the dictionary, so the temporary string may end with this
      // statement.
      row->SetValue("CALLS", Text(std::to_string(m.Type->NumCalls())));
    }
  }
  if (!cache_->ExpandNoLoad(Text(name_), kStrip, &page, nullptr, out)) {
    return platform::Error::New("template: " + name_ + ": expansion failed");
  }
  return {};
}

const DebugTemplate& debug() {
  // Never destroyed: page requests may still run while the process exits.
  static const DebugTemplate* const tmpl = [] {
    auto* t = new DebugTemplate("RPC debug", kDebugText);
    if (!t->Parsed()) platform::Panic("rpc: the debug page's template does not parse");
    return t;
  }();
  return *tmpl;
}

serviceArray debugRows(const Server& server) {
  serviceArray services;
  server.serviceMap().Range([&services](const std::string& name, const std::shared_ptr<service>& svc) {
    // The row keeps plain pointers into the registry, which stay valid because services are not
    // removed from it.
    debugService row{svc.get(), name, {}};
    row.Method.reserve(svc->method.size());
    for (const auto& [methodName, mtype] : svc->method) row.Method.push_back(debugMethod{mtype.get(), methodName});
    // The operations come from an unordered map, so without sorting their order on the page would
    // be arbitrary.
    SortRows(row.Method);
    services.push_back(std::move(row));
  });
  SortRows(services);
  return services;
}

std::string debugPage(const DebugTemplate& tmpl, const serviceArray& services) {
  std::string body;
  if (platform::Error err = tmpl.Execute(services, &body)) {
    body += "rpc: error executing template: ";
    body += err.Text();
    body += '\n';
  }
  return body;
}

void debugHTTP::ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request&) const {
  w.Write(debugPage(debug(), debugRows(*server)));
}

}  // namespace rpc
