#pragma once
// A text-keyed record: keys match without regard to case, every value is
// text, and the numeric accessors convert on the way in and out. It has an
// XML form (what the player's replies are written in), a length-prefixed
// token form and a listing form. VnIpcPacket reads one reply from the pipe.
#include <cstddef>
#include <cstdint>

#include "foundation/VnMap.h"
#include "foundation/VnString.h"

class VnXmlDocument;

class VnPropertyMap
{
public:
    VnPropertyMap() = default;
    VnPropertyMap(const VnPropertyMap&) = delete;
    VnPropertyMap& operator=(const VnPropertyMap&) = delete;

    // The virtual operations, in slot order.
    virtual ~VnPropertyMap();
    virtual bool Contains(const wchar_t* key) const;
    virtual VnString GetString(const wchar_t* key, const wchar_t* defaultValue = nullptr) const;
    virtual int32_t GetInt(const wchar_t* key, int32_t defaultValue = 0) const;
    virtual int64_t GetInt64(const wchar_t* key, int64_t defaultValue = 0) const;
    virtual int32_t GetLong(const wchar_t* key, int32_t defaultValue = 0) const;
    virtual double GetDouble(const wchar_t* key, double defaultValue = 0.0) const;
    virtual intptr_t GetPointer(const wchar_t* key, intptr_t defaultValue = 0) const;
    virtual void SetString(const wchar_t* key, const wchar_t* value, bool removeIfEmpty = false);
    virtual void SetInt(const wchar_t* key, int32_t value);
    virtual void SetInt64(const wchar_t* key, int64_t value);
    virtual void SetLong(const wchar_t* key, int32_t value);
    virtual void SetPointer(const wchar_t* key, intptr_t value);
    virtual void SetDouble(const wchar_t* key, double value);
    virtual void Clear();
    virtual void Remove(const wchar_t* key);
    virtual bool Assign(const VnPropertyMap& other);
    virtual bool Merge(const VnPropertyMap& other);
    virtual bool IsEqual(const VnPropertyMap& other) const;
    virtual void SaveToString(VnString& out, bool include) const;
    virtual void LoadFromStringAt(const VnString& text, int& position);
    virtual void LoadFromString(const VnString& text);
    virtual VnString ToXml(const wchar_t* root, bool skipIfEmpty, double version) const;
    virtual bool FromXml(const VnString& text, const wchar_t* root, double version);
    virtual void WriteItems(VnXmlDocument& doc) const;
    virtual void ReadItems(VnXmlDocument& doc);
    virtual VnString& ToText(VnString& out, const wchar_t* prefix, const wchar_t* suffix) const;

    int GetCount() const { return m_entries != nullptr ? m_entries->GetCount() : 0; }
    bool IsEmpty() const { return m_entries == nullptr; }

    // Enumeration in the inner map's order (bucket, then chain).
    template <class F>
    void ForEach(F&& visit) const
    {
        if (m_entries == nullptr)
            return;
        for (VnMapPosition pos = m_entries->GetStartPosition(); pos.IsValid();)
        {
            const Entries::Node* node = m_entries->GetNext(pos);
            visit(node->key, node->value);
        }
    }

    // The text forms of numbers the typed accessors store.
    static VnString DoubleText(double value);

private:
    using Entries = VnStringMap<VnString>;
    // Null exactly when the map is empty.
    Entries* m_entries = nullptr;
};

// One reply from the player's audio input server: UTF-8 text of the XML form
// with the root "VNIPC" at version 1.0.
class VnIpcPacket : public VnPropertyMap
{
public:
    // Reads the bytes of one message; the text ends at the first zero byte.
    // An unreadable message leaves the packet empty (every getter then gives
    // its default) and returns false.
    bool LoadFromUtf8(const uint8_t* bytes, size_t length);
};
