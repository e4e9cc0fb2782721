// The little of a C library that the compiler calls in the DOS programs,
// which link none.
#include <cstddef>

// What the compiler may call for copies, fills and comparisons of memory.
extern "C" {

void* memcpy(void* to, void const* from, std::size_t size)
{
    void* const start = to;
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
    return start;
}

void* memmove(void* to, void const* from, std::size_t size)
{
    if (to <= from || static_cast<char const*>(from) + size <= to)
        return memcpy(to, from, size);
    void* const start = to;
    to = static_cast<char*>(to) + size - 1;
    from = static_cast<char const*>(from) + size - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
    return start;
}

void* memset(void* to, int value, std::size_t size)
{
    void* const start = to;
    asm volatile("rep stosb" : "+D"(to), "+c"(size) : "a"(value) : "memory");
    return start;
}

int memcmp(void const* left, void const* right, std::size_t size)
{
    auto const* a = static_cast<unsigned char const*>(left);
    auto const* b = static_cast<unsigned char const*>(right);
    for (; size > 0; --size, ++a, ++b)
        if (*a != *b)
            return *a - *b;
    return 0;
}

void* memchr(void const* bytes, int value, std::size_t size)
{
    for (auto const* at = static_cast<unsigned char const*>(bytes); size > 0; --size, ++at)
        if (*at == static_cast<unsigned char>(value))
            return const_cast<unsigned char*>(at);
    return nullptr;
}

std::size_t strlen(char const* text)
{
    std::size_t size = 0;
    while (text[size] != '\0')
        ++size;
    return size;
}

}  // extern "C"
