// The owning node list of the compiler's model: nodes of one object kind in
// decode order, at addresses that stay put for the run.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace uff {

// Nodes of one object kind in the order they were decoded. The list owns
// its nodes and their addresses stay put for the run: other nodes and
// passes keep pointers to them. When a node kind carries a pNext link the
// list keeps it, for walks that follow the links.
template <class Node>
class NodeList {
public:
    // Appends a default node at the tail.
    Node* append() {
        store_.push_back(std::make_unique<Node>());
        Node* n = store_.back().get();
        if constexpr (requires { n->pNext; }) {
            if (store_.size() > 1) store_[store_.size() - 2]->pNext = n;
        }
        return n;
    }
    Node* head() const { return store_.empty() ? nullptr : store_.front().get(); }
    Node* last() const { return store_.empty() ? nullptr : store_.back().get(); }
    size_t size() const { return store_.size(); }
    bool empty() const { return store_.empty(); }
    Node& operator[](size_t i) const { return *store_[i]; }

    // Drops every node from the list; they stay allocated, since nodes of
    // other lists may still point at them.
    void forget() {
        for (auto& n : store_) retired_.push_back(std::move(n));
        store_.clear();
    }

    template <class F>
    void walk(F f) const {
        for (const auto& n : store_) f(*n);
    }

    class iterator {
    public:
        using Base = typename std::vector<std::unique_ptr<Node>>::const_iterator;
        explicit iterator(Base b) : b_(b) {}
        Node& operator*() const { return **b_; }
        Node* operator->() const { return b_->get(); }
        iterator& operator++() {
            ++b_;
            return *this;
        }
        bool operator==(const iterator& o) const { return b_ == o.b_; }

    private:
        Base b_;
    };
    iterator begin() const { return iterator(store_.begin()); }
    iterator end() const { return iterator(store_.end()); }

private:
    std::vector<std::unique_ptr<Node>> store_;
    std::vector<std::unique_ptr<Node>> retired_;
};

}  // namespace uff
