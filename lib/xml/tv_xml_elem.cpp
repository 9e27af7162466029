// The element tree of a parsed request, and the input side of TvXmlDoc.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/xml/tv_xml_doc.h"

TvXmlElem::TvXmlElem(TvXmlDoc* owner, TvXmlElem* parent, std::string_view name, std::string_view text)
    : name_(name), text_(text), owner_(owner), parent_(parent) {
    if (parent_ != nullptr) parent_->children_.push_back(this);
}

TvXmlElem::~TvXmlElem() {
    if (parent_ != nullptr) {
        auto drop = [this](std::vector<TvXmlElem*>& list) {
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
        };
        drop(parent_->children_);
        drop(parent_->taken_);
        parent_ = nullptr;
    }
    // The subtree goes leaf by leaf without recursion or allocation: a
    // client's document may nest deeper than a thread's stack could follow.
    TvXmlElem* e = this;
    for (;;) {
        if (!e->children_.empty()) {
            e = e->children_.back();
            continue;
        }
        if (!e->taken_.empty()) {
            e = e->taken_.back();
            continue;
        }
        if (e == this) break;
        TvXmlElem* up = e->parent_;
        // e is the last entry of the list it was reached through.
        if (!up->children_.empty())
            up->children_.pop_back();
        else
            up->taken_.pop_back();
        e->parent_ = nullptr;
        delete e;  // a leaf now: its destructor only frees its own data
        e = up;
    }
}

void TvXmlElem::add_attr(std::string_view name, std::string_view value) {
    attributes_.push_back(std::make_unique<TvXmlAttr>(TvXmlAttr{std::string(name), std::string(value)}));
}

std::string TvXmlElem::get_name() const { return name_; }

std::string TvXmlElem::get_text() const { return text_; }

const std::vector<TvXmlElem*>& TvXmlElem::get_children() const { return children_; }

std::string TvXmlElem::get_attr(std::string_view name) const {
    for (const auto& attr : attributes_) {
        if (attr->name == name) return attr->value;
    }
    return {};
}

TvXmlElem* TvXmlElem::take_child(std::string_view name) {
    auto it = std::find_if(children_.begin(), children_.end(), [name](const TvXmlElem* c) { return c->name_ == name; });
    if (it == children_.end()) return nullptr;
    TvXmlElem* child = *it;
    taken_.push_back(child);
    children_.erase(it);
    return child;
}

void TvXmlElem::append_text(std::string_view text) { text_.append(text); }

TvXmlElem* TvXmlDoc::new_child_elem(std::string_view name) {
    // A second top-level element would belong to nothing.
    if (root_elem_ != nullptr && current_elem_ == nullptr) return nullptr;
    TvXmlElem* elem = create_elem(name, current_elem_);
    current_elem_ = elem;
    if (root_elem_ == nullptr) root_elem_ = elem;
    return elem;
}

void TvXmlDoc::to_parent_elem() {
    if (current_elem_ != nullptr) current_elem_ = current_elem_->parent_;
}

TvXmlElem* TvXmlDoc::create_elem(std::string_view name, TvXmlElem* parent) {
    return new TvXmlElem(this, parent, name, {});
}

TvXmlElem* TvXmlDoc::get_root_elem() const { return root_elem_; }

TvXmlElem* TvXmlDoc::get_current_elem() const { return current_elem_; }

std::string tv_xml_get_child_text(TvXmlElem* elem, std::string_view name) {
    if (elem == nullptr) return {};
    TvXmlElem* child = elem->take_child(name);
    return child != nullptr ? child->get_text() : std::string();
}
