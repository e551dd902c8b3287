// Fixed records described once: a record lists its fields in file order and
// reading, writing and the size follow from that list, so a read and a write
// of the same record cannot disagree.
//
//   struct Pair {
//       uint16_t a = 0;
//       uint32_t b = 0;
//       static constexpr auto FIELDS = saltrune::fields(&Pair::a, &Pair::b);
//       static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
//       static_assert(SIZE == 6);
//       bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
//       bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
//   };
//
// A field is a pointer to a member of one of these kinds: an integer or enum
// (little-endian, its own width), a float or double, a fixed array of bytes
// or characters (copied as they stand), a fixed array of any other field
// kind (element by element), or a nested record with a field list of its own.
// Four markers stand between members where a layout needs them:
//   pad<N>                  N zero bytes written, N bytes skipped on reading
//   constant<V, K>          the value K written; a read of any other value fails
//   text<N, L>(&T::s)       a std::string in an N-byte field, at most L characters
//                           (the first NUL or L ends it on reading; written
//                           NUL-padded, a text of N characters has no NUL)
//   slice<From, N>(&T::a)   elements From..From+N-1 of an array member, where a
//                           layout puts other fields between parts of one array
// A record may describe a second form of itself in a list of another name and
// read or write it with bReadFields(r, v, LIST) / bWriteFields(w, v, LIST).
// Header-only and free of the runtime library: the compiler uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "saltrune/wire.hpp"

namespace saltrune {

template <class... F>
constexpr auto fields(F... f) {
    return std::tuple<F...>(f...);
}

template <size_t N>
struct Pad {};
template <size_t N>
inline constexpr Pad<N> pad{};

template <class V, V K>
struct Constant {};
template <class V, V K>
inline constexpr Constant<V, K> constant{};

template <size_t N, size_t L, class T>
struct Text {
    std::string T::*p;
};
template <size_t N, size_t L = N, class T>
constexpr Text<N, L, T> text(std::string T::*p) {
    static_assert(L <= N);
    return {p};
}

template <size_t From, size_t N, class T, class A>
struct Slice {
    A T::*p;
};
template <size_t From, size_t N, class T, class A>
constexpr Slice<From, N, T, A> slice(A T::*p) {
    static_assert(From + N <= std::tuple_size_v<A>, "the slice lies inside the array");
    return {p};
}

namespace rec {

template <class V>
concept Record = requires { V::FIELDS; };

template <class V>
inline constexpr bool kByteLike = sizeof(V) == 1 && (std::is_integral_v<V> || std::is_enum_v<V>);

template <class V>
struct ArrayOf {
    static constexpr bool IS = false;
};
template <class V, size_t N>
struct ArrayOf<V[N]> {
    static constexpr bool IS = true;
    using Elem = V;
    static constexpr size_t COUNT = N;
};
template <class V, size_t N>
struct ArrayOf<std::array<V, N>> {
    static constexpr bool IS = true;
    using Elem = V;
    static constexpr size_t COUNT = N;
};

template <class V>
constexpr size_t uValueSize();

template <class T, class V>
constexpr size_t uFieldSize(V T::*) {
    return uValueSize<V>();
}
template <size_t N>
constexpr size_t uFieldSize(Pad<N>) {
    return N;
}
template <class V, V K>
constexpr size_t uFieldSize(Constant<V, K>) {
    return uValueSize<V>();
}
template <size_t N, size_t L, class T>
constexpr size_t uFieldSize(Text<N, L, T>) {
    return N;
}

template <size_t From, size_t N, class T, class A>
constexpr size_t uFieldSize(Slice<From, N, T, A>) {
    return N * uValueSize<typename A::value_type>();
}

// Bytes of one value of type V as stored.
template <class V>
constexpr size_t uValueSize() {
    if constexpr (ArrayOf<V>::IS)
        return ArrayOf<V>::COUNT * uValueSize<typename ArrayOf<V>::Elem>();
    else if constexpr (Record<V>)
        return std::apply([](const auto&... f) { return (size_t{0} + ... + uFieldSize(f)); }, V::FIELDS);
    else {
        static_assert(std::is_arithmetic_v<V> || std::is_enum_v<V>, "a field is a number, an array or a record");
        static_assert(sizeof(V) == 1 || sizeof(V) == 2 || sizeof(V) == 4 || sizeof(V) == 8);
        return sizeof(V);
    }
}

template <class V>
void vReadValue(ByteReader& r, V& v);
template <class V>
void vWriteValue(ByteWriter& w, const V& v);

template <class R, class T, class V>
void vReadField(ByteReader& r, R& rec, V T::*p) {
    vReadValue(r, rec.*p);
}
template <class R, size_t N>
void vReadField(ByteReader& r, R&, Pad<N>) {
    r.bSkip(N);
}
template <class R, class V, V K>
void vReadField(ByteReader& r, R&, Constant<V, K>) {
    V v{};
    vReadValue(r, v);
    // A wrong value fails the reader as a short read does (a seek past the end fails it).
    if (r.bOk() && v != K) r.bSeek(r.uSize() + 1);
}
template <class R, size_t N, size_t L, class T>
void vReadField(ByteReader& r, R& rec, Text<N, L, T> t) {
    const std::string_view s = r.sFixed(N);
    (rec.*t.p).assign(s.substr(0, L));
}

template <class R, size_t From, size_t N, class T, class A>
void vReadField(ByteReader& r, R& rec, Slice<From, N, T, A> s) {
    for (size_t i = From; i < From + N; ++i) vReadValue(r, (rec.*s.p)[i]);
}

template <class R, class T, class V>
void vWriteField(ByteWriter& w, const R& rec, V T::*p) {
    vWriteValue(w, rec.*p);
}
template <class R, size_t N>
void vWriteField(ByteWriter& w, const R&, Pad<N>) {
    w.bZeros(N);
}
template <class R, class V, V K>
void vWriteField(ByteWriter& w, const R&, Constant<V, K>) {
    vWriteValue(w, K);
}
template <class R, size_t N, size_t L, class T>
void vWriteField(ByteWriter& w, const R& rec, Text<N, L, T> t) {
    const std::string& s = rec.*t.p;
    uint8_t b[N] = {};
    std::memcpy(b, s.data(), s.size() < L ? s.size() : L);
    w.bBytes(b, N);
}

// The unsigned type of an integer's or an enum's width.
template <class V, bool = std::is_enum_v<V>>
struct UnsignedOf {
    using type = std::make_unsigned_t<V>;
};
template <class V>
struct UnsignedOf<V, true> {
    using type = std::make_unsigned_t<std::underlying_type_t<V>>;
};

template <class R, size_t From, size_t N, class T, class A>
void vWriteField(ByteWriter& w, const R& rec, Slice<From, N, T, A> s) {
    for (size_t i = From; i < From + N; ++i) vWriteValue(w, (rec.*s.p)[i]);
}

template <class U>
U uReadUnsigned(ByteReader& r) {
    if constexpr (sizeof(U) == 1) return static_cast<U>(r.u8());
    else if constexpr (sizeof(U) == 2) return static_cast<U>(r.u16());
    else if constexpr (sizeof(U) == 4) return static_cast<U>(r.u32());
    else return static_cast<U>(r.u64());
}

template <class V>
void vReadValue(ByteReader& r, V& v) {
    if constexpr (ArrayOf<V>::IS) {
        using E = typename ArrayOf<V>::Elem;
        if constexpr (kByteLike<E>)
            r.bBytes(&v[0], ArrayOf<V>::COUNT);
        else
            for (auto& e : v) vReadValue(r, e);
    } else if constexpr (Record<V>) {
        std::apply([&](const auto&... f) { (vReadField(r, v, f), ...); }, V::FIELDS);
    } else if constexpr (std::is_same_v<V, float>) {
        v = r.f32();
    } else if constexpr (std::is_same_v<V, double>) {
        v = r.f64();
    } else {
        v = static_cast<V>(uReadUnsigned<typename UnsignedOf<V>::type>(r));
    }
}

template <class V>
void vWriteValue(ByteWriter& w, const V& v) {
    if constexpr (ArrayOf<V>::IS) {
        using E = typename ArrayOf<V>::Elem;
        if constexpr (kByteLike<E>)
            w.bBytes(&v[0], ArrayOf<V>::COUNT);
        else
            for (const auto& e : v) vWriteValue(w, e);
    } else if constexpr (Record<V>) {
        std::apply([&](const auto&... f) { (vWriteField(w, v, f), ...); }, V::FIELDS);
    } else if constexpr (std::is_same_v<V, float>) {
        w.f32(v);
    } else if constexpr (std::is_same_v<V, double>) {
        w.f64(v);
    } else {
        using U = typename UnsignedOf<V>::type;
        const U u = static_cast<U>(v);
        if constexpr (sizeof(U) == 1) w.u8(u);
        else if constexpr (sizeof(U) == 2) w.u16(u);
        else if constexpr (sizeof(U) == 4) w.u32(u);
        else w.u64(u);
    }
}

}  // namespace rec

// Bytes of the records a field list describes.
template <class Tuple>
constexpr size_t uFieldsSize(const Tuple& t) {
    return std::apply([](const auto&... f) { return (size_t{0} + ... + rec::uFieldSize(f)); }, t);
}

// Where field I of a list starts.
template <size_t I, class Tuple>
constexpr size_t uFieldOffset(const Tuple& t) {
    static_assert(I < std::tuple_size_v<Tuple>);
    return [&]<size_t... K>(std::index_sequence<K...>) {
        return (size_t{0} + ... + rec::uFieldSize(std::get<K>(t)));
    }(std::make_index_sequence<I>{});
}

// The whole record, field by field; false (fields past the end zeroed)
// when the reader runs short or a constant does not match.
template <rec::Record R>
bool bReadFields(ByteReader& r, R& v) {
    rec::vReadValue(r, v);
    return r.bOk();
}
template <rec::Record R>
bool bWriteFields(ByteWriter& w, const R& v) {
    rec::vWriteValue(w, v);
    return w.bOk();
}

// The same through another list of the record's fields.
template <class R, class Tuple>
bool bReadFields(ByteReader& r, R& v, const Tuple& list) {
    std::apply([&](const auto&... f) { (rec::vReadField(r, v, f), ...); }, list);
    return r.bOk();
}
template <class R, class Tuple>
bool bWriteFields(ByteWriter& w, const R& v, const Tuple& list) {
    std::apply([&](const auto&... f) { (rec::vWriteField(w, v, f), ...); }, list);
    return w.bOk();
}

}  // namespace saltrune
