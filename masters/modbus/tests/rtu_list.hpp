// Puts test RTUs (anything holding an RtuNode `node`) in the master's RTU
// list for one scope, and gives the list back as it was.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "master.hpp"

namespace modbus_test {

struct RtuList {
    ::RtuNode* pSaved = ::_pRtuList;
    int32_t cSaved = master::_cRtu;
    template <class R>
    explicit RtuList(std::initializer_list<R*> rtus) {
        ::RtuNode** pp = &::_pRtuList;
        master::_cRtu = 0;
        for (R* r : rtus) {
            *pp = &r->node;
            pp = &r->node.pNext;
            ++master::_cRtu;
        }
        *pp = nullptr;
    }
    ~RtuList() {
        ::_pRtuList = pSaved;
        master::_cRtu = cSaved;
    }
    RtuList(const RtuList&) = delete;
    RtuList& operator=(const RtuList&) = delete;
};

}  // namespace modbus_test
