// Elements: their lists, look-ups, copies and the iterative tree walks (no recursion, so that
// arbitrarily deep trees are safe).
#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <utility>

#include "internal.hpp"
#include "orvane/xml/xml.hpp"

namespace orvane::xml {

// Ids start at 1 and only grow, so 0 can mean "no parent". fetch_add hands each caller a distinct
// value, so relaxed ordering is enough.
std::uint64_t detail::NextElementId() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Copies the item lists of one element into another (new item objects).
template <class List>
void CopyItems(const List& from, List& to) {
  // Null entries are skipped, so the copy can be shorter than the source. Each item is a new
  // object, so editing the copy leaves the source alone.
  to.reserve(from.size());
  for (const auto& item : from) {
    if (item) to.push_back(std::make_shared<typename List::value_type::element_type>(*item));
  }
}

}  // namespace

// A new element is named "e" and gets a fresh id.
XMLElement::XMLElement() : name_("e"), id_(detail::NextElementId()) {}

// Text that does not start with "<" becomes the name as it stands. Text that does is parsed as a
// document, and its root's name and lists are taken over. Empty text keeps "e".
XMLElement::XMLElement(std::string_view text) : XMLElement() {
  if (text.empty()) return;
  if (text.front() != '<') {
    name_.assign(text);
    return;
  }
  XMLDocument document(text);
  XMLElement& root = document.GetRootElement();
  name_ = std::move(root.name_);
  lists_ = std::move(root.lists_);
  // Taking the root's id keeps the parentId_ of the parsed children pointing at this element. The
  // root gets a fresh id so that no two elements share one.
  id_ = root.id_;
  parentId_ = root.parentId_;
  root.id_ = detail::NextElementId();
}

XMLElement::XMLElement(const char* text) : XMLElement(std::string_view(text ? text : "")) {}

// A copy gets its own id and fresh item objects, so it shares nothing with the source.
// DeepCopyFrom appends to this element's lists, which are still empty here.
XMLElement::XMLElement(const XMLElement& other) : name_(other.name_), id_(detail::NextElementId()) {
  DeepCopyFrom(other);
}

XMLElement& XMLElement::operator=(const XMLElement& other) {
  if (this != &other) {
    // The copy is made first, so if copying throws, this element is left unchanged.
    XMLElement copy(other);
    *this = std::move(copy);
  }
  return *this;
}

XMLElement::XMLElement(XMLElement&& other) noexcept
    : name_(std::move(other.name_)),
      lists_(std::move(other.lists_)),
      parentId_(other.parentId_),
      id_(other.id_) {
  // The moved id goes with the lists, so the children's parentId_ still finds this element. The
  // source gets a fresh id.
  other.id_ = detail::NextElementId();
}

XMLElement& XMLElement::operator=(XMLElement&& other) noexcept {
  if (this != &other) {
    // The old lists go to a temporary so that they are released without recursion; this
    // element keeps its place (its parent id) in the tree.
    XMLElement old(std::move(*this));
    name_ = std::move(other.name_);
    lists_ = std::move(other.lists_);
    // The id travels with the lists so the moved children still name this element as their parent.
    id_ = other.id_;
    other.id_ = detail::NextElementId();
  }
  return *this;
}

XMLElement::~XMLElement() { ReleaseTree(); }

void XMLElement::ReleaseTree() noexcept {
  std::shared_ptr<Lists> lists = std::move(lists_);
  // Lists still shared through AddElement(const XMLElement&) are left to their other holder. Only
  // an element holding the last reference takes its subtree apart.
  if (!lists || lists.use_count() != 1 || lists->children.empty()) return;
  // Take the subtree apart level by level: an element is only destroyed after its own children
  // have been moved out, so no destructor ever descends.
  ElementList pending = std::move(lists->children);
  // Releases the variables, contents, comments and CDATA sections now that the children are out.
  lists.reset();
  while (!pending.empty()) {
    std::shared_ptr<XMLElement> element = std::move(pending.back());
    pending.pop_back();
    // An element that still has other owners is only dropped from `pending`. One owned here alone
    // is destroyed at the end of this iteration, after its children have been moved out, so its
    // own ReleaseTree returns at once.
    if (element && element.use_count() == 1 && element->lists_ &&
        element->lists_.use_count() == 1) {
      ElementList& children = element->lists_->children;
      std::move(children.begin(), children.end(), std::back_inserter(pending));
      children.clear();
    }
  }
}

// Lists are created on the first write, so elements without items hold no Lists object.
XMLElement::Lists& XMLElement::MutableLists() const {
  if (!lists_) lists_ = std::make_shared<Lists>();
  return *lists_;
}

namespace {
// Const getters return these shared empty lists when an element has no Lists, so reading never
// allocates.
const ElementList kNoChildren;
const VariableList kNoVariables;
const ContentList kNoContents;
const CommentList kNoComments;
const CDataList kNoCDatas;
}  // namespace

ElementList& XMLElement::GetChildren() { return MutableLists().children; }
VariableList& XMLElement::GetVariables() { return MutableLists().variables; }
ContentList& XMLElement::GetContents() { return MutableLists().contents; }
CommentList& XMLElement::GetComments() { return MutableLists().comments; }
CDataList& XMLElement::GetCDatas() { return MutableLists().cdatas; }
const ElementList& XMLElement::GetChildren() const noexcept {
  return lists_ ? lists_->children : kNoChildren;
}
const VariableList& XMLElement::GetVariables() const noexcept {
  return lists_ ? lists_->variables : kNoVariables;
}
const ContentList& XMLElement::GetContents() const noexcept {
  return lists_ ? lists_->contents : kNoContents;
}
const CommentList& XMLElement::GetComments() const noexcept {
  return lists_ ? lists_->comments : kNoComments;
}
const CDataList& XMLElement::GetCDatas() const noexcept {
  return lists_ ? lists_->cdatas : kNoCDatas;
}

// Only the lists count; the name is ignored.
bool XMLElement::IsEmpty() const noexcept {
  return !lists_ || (lists_->children.empty() && lists_->variables.empty() &&
                     lists_->contents.empty() && lists_->comments.empty() &&
                     lists_->cdatas.empty());
}

void XMLElement::SetName(std::string_view name) { name_.assign(name); }

// Handing the lists to a temporary releases them through ReleaseTree without recursion. The id and
// parent id stay as they were.
void XMLElement::Reset() {
  name_ = "e";
  XMLElement old;
  old.lists_ = std::move(lists_);
}

// An explicit stack replaces recursion. Each child copy gets a fresh id and the id of its new
// parent, so parent links in the copy point within the copy.
void XMLElement::DeepCopyFrom(const XMLElement& other) {
  struct Pending {
    const XMLElement* from;
    XMLElement* to;
  };
  std::vector<Pending> pending{{&other, this}};
  while (!pending.empty()) {
    const Pending step = pending.back();
    pending.pop_back();
    step.to->name_ = step.from->name_;
    // A source without lists contributes only its name.
    if (!step.from->lists_) continue;
    const Lists& from = *step.from->lists_;
    Lists& to = step.to->MutableLists();
    CopyItems(from.variables, to.variables);
    CopyItems(from.contents, to.contents);
    CopyItems(from.comments, to.comments);
    CopyItems(from.cdatas, to.cdatas);
    to.children.reserve(from.children.size());
    // Copies are appended to the children list before their own contents are filled, so child
    // order matches the source even though the stack pops the last child first.
    for (const auto& child : from.children) {
      if (!child) continue;
      auto copy = std::make_shared<XMLElement>();
      copy->parentId_ = step.to->id_;
      to.children.push_back(copy);
      pending.push_back({child.get(), copy.get()});
    }
  }
}

// Returns the first child whose name matches exactly. With `create`, a new child of that name is
// appended with this element as parent.
std::shared_ptr<XMLElement> XMLElement::FindElement(std::string_view name, bool create) {
  for (const auto& child : GetChildren()) {
    if (child && child->name_ == name) return child;
  }
  if (!create) return {};
  auto child = std::make_shared<XMLElement>();
  child->name_.assign(name);
  child->parentId_ = id_;
  GetChildren().push_back(child);
  return child;
}

std::shared_ptr<XMLElement> XMLElement::FindElement(const char* name, bool create) {
  if (name == nullptr) return {};
  return FindElement(std::string_view(name), create);
}

// `text` is read as in the XMLElement(string_view) constructor: a plain name, or markup to parse.
std::shared_ptr<XMLElement> XMLElement::AddElement(std::string_view text) {
  auto child = std::make_shared<XMLElement>(text);
  child->parentId_ = id_;
  GetChildren().push_back(child);
  return child;
}

std::shared_ptr<XMLElement> XMLElement::AddElement(const char* text) {
  return AddElement(std::string_view(text ? text : ""));
}

// The new child shares `element`'s lists rather than copying them, so a change made through either
// one shows in both.
std::shared_ptr<XMLElement> XMLElement::AddElement(const XMLElement& element) {
  // Sharing the lists of this element or of one that holds it would make the tree contain
  // itself.
  std::unordered_set<const Lists*> seen;
  std::vector<const XMLElement*> pending{&element};
  while (!pending.empty()) {
    const XMLElement* e = pending.back();
    pending.pop_back();
    if (e == this || (lists_ && e->lists_ == lists_)) {
      throw std::invalid_argument("XMLElement::AddElement: an element cannot contain itself");
    }
    // Lists reachable several times in the subtree are walked only once.
    if (!e->lists_ || !seen.insert(e->lists_.get()).second) continue;
    for (const auto& child : e->lists_->children) {
      if (child) pending.push_back(child.get());
    }
  }
  auto child = std::make_shared<XMLElement>();
  child->name_ = element.name_;
  // Lists are created on `element` before sharing, so items added to it later show up in the child
  // as well.
  element.MutableLists();
  child->lists_ = element.lists_;
  child->parentId_ = id_;
  GetChildren().push_back(child);
  return child;
}

// Unlike AddElement(const XMLElement&), the child is an independent deep copy.
std::shared_ptr<XMLElement> XMLElement::AddElementCopy(const XMLElement& element) {
  auto child = std::make_shared<XMLElement>(element);
  child->parentId_ = id_;
  GetChildren().push_back(child);
  return child;
}

std::size_t XMLElement::RemoveElement(const XMLElement* child) {
  ElementList& children = GetChildren();
  const auto it = std::find_if(children.begin(), children.end(),
                               [child](const auto& c) { return c.get() == child; });
  if (it != children.end() && child != nullptr) {
    // The element is held until the erase is done, so it is destroyed only once the list is
    // already consistent.
    std::shared_ptr<XMLElement> removed = std::move(*it);
    children.erase(it);
  }
  return children.size();
}

// Searches `root`'s subtree for the element whose id equals this element's parentId_. The root
// itself is checked last. Returns null for a parentless element or when no match is found.
XMLElement* XMLElement::GetParent(XMLElement& root) const {
  if (parentId_ == 0) return nullptr;
  // Depth first: each child, then its descendants, before the next child.
  std::vector<XMLElement*> pending;
  const auto push_children = [&pending](const XMLElement& e) {
    const ElementList& children = std::as_const(e).GetChildren();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (*it) pending.push_back(it->get());
    }
  };
  push_children(root);
  while (!pending.empty()) {
    XMLElement* e = pending.back();
    pending.pop_back();
    if (e->id_ == parentId_) return e;
    push_children(*e);
  }
  return root.id_ == parentId_ ? &root : nullptr;
}

// Returns the first variable with this exact name. With `create`, a variable holding `def` is
// appended.
std::shared_ptr<XMLVariable> XMLElement::FindVariable(std::string_view name, bool create,
                                                      std::string_view def) {
  for (const auto& variable : GetVariables()) {
    if (variable && variable->GetName() == name) return variable;
  }
  if (!create) return {};
  return AddVariable(name, def);
}

std::shared_ptr<XMLVariable> XMLElement::FindVariable(const char* name, bool create,
                                                      std::string_view def) {
  if (name == nullptr) return {};
  return FindVariable(std::string_view(name), create, def);
}

std::string XMLElement::GetVariableValue(std::string_view name) {
  // A missing variable is created with an empty value, so reading changes the element.
  return FindVariable(name, true, {})->GetValue();
}

std::string XMLElement::GetVariableValue(const char* name) {
  // A null name gives the value of the first non-null variable. XMLException(XML_COMMENT_ERROR) is
  // thrown when there is none.
  if (name != nullptr) return GetVariableValue(std::string_view(name));
  for (const auto& variable : std::as_const(*this).GetVariables()) {
    if (variable) return variable->GetValue();
  }
  throw XMLException(XML_COMMENT_ERROR);
}

std::shared_ptr<XMLVariable> XMLElement::AddVariable(std::string_view name,
                                                     std::string_view value) {
  // Names are not checked for duplicates. FindVariable would still return the earlier variable.
  auto variable = std::make_shared<XMLVariable>(name, value);
  GetVariables().push_back(variable);
  return variable;
}

std::shared_ptr<XMLVariable> XMLElement::AddVariable(std::string_view name, const char* value) {
  return AddVariable(name, std::string_view(value ? value : ""));
}

std::shared_ptr<XMLContent> XMLElement::AddContent(std::string_view text, std::int64_t position) {
  auto item = std::make_shared<XMLContent>(text, position);
  GetContents().push_back(item);
  return item;
}

std::shared_ptr<XMLComment> XMLElement::AddComment(std::string_view text, std::int64_t position) {
  auto item = std::make_shared<XMLComment>(text, position);
  GetComments().push_back(item);
  return item;
}

std::shared_ptr<XMLCData> XMLElement::AddCData(std::string_view text, std::int64_t position) {
  auto item = std::make_shared<XMLCData>(text, position);
  GetCDatas().push_back(item);
  return item;
}

// Only the first content item counts, and it is trimmed. Later items are ignored.
std::string XMLElement::GetContent() const {
  const ContentList& contents = GetContents();
  if (contents.empty() || !contents.front()) return {};
  return Trim(contents.front()->GetText());
}

}  // namespace orvane::xml
