// lib_trelmoor_c/trm_object.h: the bases of the library's and the store's classes.
// trm::Object gives a class a virtual destructor, so an object is always destroyed through the
// type that made it; trm::Uncopyable takes away copying and assignment, for classes that own
// files, mutexes or guard words; trm::IRunnable is what a thread holder (trm_thread_holder.h)
// runs.
#pragma once

namespace trm {

class Object {
public:
    Object() = default;
    virtual ~Object() = default;

protected:
    Object(const Object &) = default;
    Object &operator=(const Object &) = default;
};

class Uncopyable {
public:
    Uncopyable(const Uncopyable &) = delete;
    Uncopyable &operator=(const Uncopyable &) = delete;

protected:
    Uncopyable() = default;
    ~Uncopyable() = default;
};

class IRunnable {
public:
    virtual void run() = 0;
    virtual ~IRunnable() = default;
};

}  // namespace trm
