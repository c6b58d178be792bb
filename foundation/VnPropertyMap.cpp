#include "foundation/VnPropertyMap.h"

#include "foundation/VnBuffer.h"
#include "foundation/VnXmlDocument.h"

namespace
{
VnString IntText(int64_t value)
{
    VnString text;
    text.SetInt(value);
    return text;
}
} // namespace

VnPropertyMap::~VnPropertyMap() { delete m_entries; }

VnString VnPropertyMap::DoubleText(double value)
{
    // Integer digits alone when there is no fraction, else up to 16 fraction
    // digits after a '.', whatever the locale.
    VnString text;
    text.SetDouble(value, -1, false, 0, VnString::kDoublePointSeparator);
    return text;
}

bool VnPropertyMap::Contains(const wchar_t* key) const
{
    return m_entries != nullptr && m_entries->Lookup(key) != nullptr;
}

VnString VnPropertyMap::GetString(const wchar_t* key, const wchar_t* defaultValue) const
{
    if (m_entries != nullptr)
        if (const Entries::Node* node = m_entries->Lookup(key))
            return node->value;
    return VnString(defaultValue);
}

// The typed getters pass their default through its text form, so an absent
// key gives the default and a present one whatever its text parses to.
int32_t VnPropertyMap::GetInt(const wchar_t* key, int32_t defaultValue) const
{
    return VnString::ToInt(GetString(key, IntText(defaultValue)));
}

int64_t VnPropertyMap::GetInt64(const wchar_t* key, int64_t defaultValue) const
{
    return VnString::ToInt64(GetString(key, IntText(defaultValue)));
}

int32_t VnPropertyMap::GetLong(const wchar_t* key, int32_t defaultValue) const { return GetInt(key, defaultValue); }

double VnPropertyMap::GetDouble(const wchar_t* key, double defaultValue) const
{
    return VnString::ToDouble(GetString(key, DoubleText(defaultValue)), nullptr);
}

intptr_t VnPropertyMap::GetPointer(const wchar_t* key, intptr_t defaultValue) const
{
    VnString text;
    text.SetPointer(reinterpret_cast<const void*>(defaultValue));
    // Kept to the pointer's 32 bits.
    return static_cast<intptr_t>(static_cast<uintptr_t>(VnString::ToHexPrefixed(GetString(key, text))));
}

void VnPropertyMap::SetString(const wchar_t* key, const wchar_t* value, bool removeIfEmpty)
{
    if (removeIfEmpty && (value == nullptr || *value == 0))
    {
        Remove(key);
        return;
    }
    if (m_entries == nullptr)
        m_entries = new Entries();
    m_entries->GetOrAdd(key)->value = value;
}

void VnPropertyMap::SetInt(const wchar_t* key, int32_t value) { SetString(key, IntText(value), false); }

void VnPropertyMap::SetInt64(const wchar_t* key, int64_t value) { SetString(key, IntText(value), false); }

void VnPropertyMap::SetLong(const wchar_t* key, int32_t value) { SetInt(key, value); }

void VnPropertyMap::SetPointer(const wchar_t* key, intptr_t value)
{
    VnString text;
    text.SetPointer(reinterpret_cast<const void*>(value));
    SetString(key, text, false);
}

void VnPropertyMap::SetDouble(const wchar_t* key, double value) { SetString(key, DoubleText(value), false); }

void VnPropertyMap::Clear()
{
    delete m_entries;
    m_entries = nullptr;
}

void VnPropertyMap::Remove(const wchar_t* key)
{
    if (m_entries == nullptr)
        return;
    m_entries->RemoveKey(key);
    if (m_entries->GetCount() == 0)
        Clear();
}

bool VnPropertyMap::Assign(const VnPropertyMap& other)
{
    if (&other == this)
        return true;
    Clear();
    other.ForEach([this](const VnString& key, const VnString& value) { SetString(key, value, false); });
    return true;
}

bool VnPropertyMap::Merge(const VnPropertyMap& other)
{
    if (&other == this || other.IsEmpty())
        return true;
    other.ForEach([this](const VnString& key, const VnString& value) { SetString(key, value, false); });
    return true;
}

bool VnPropertyMap::IsEqual(const VnPropertyMap& other) const
{
    if (&other == this)
        return true;
    if (GetCount() != other.GetCount())
        return false;
    // A key missing from the other map is a difference even where this map's
    // value is empty (the other's default would read as the same text).
    bool equal = true;
    ForEach([&](const VnString& key, const VnString& value) {
        if (equal && (!other.Contains(key) || VnString::Differs(other.GetString(key, nullptr), value)))
            equal = false;
    });
    return equal;
}

void VnPropertyMap::SaveToString(VnString& out, bool include) const
{
    if (!include || IsEmpty())
    {
        out.AppendToken(0);
        return;
    }
    out.AppendToken(GetCount());
    ForEach([&out](const VnString& key, const VnString& value) {
        out.AppendToken(key.c_str(), key.GetLength());
        out.AppendToken(value.c_str(), value.GetLength());
    });
}

void VnPropertyMap::LoadFromStringAt(const VnString& text, int& position)
{
    Clear();
    const int count = text.ReadTokenInt(position, 0);
    VnString key, value;
    for (int i = 0; i < count; ++i)
    {
        const int before = position;
        text.ReadToken(position, key);
        text.ReadToken(position, value);
        SetString(key, value, false);
        // A pair that read nothing leaves the position where it was, so every
        // further pair would store the same empty entry again: a damaged
        // count cannot keep the loop going.
        if (position == before)
            break;
    }
}

void VnPropertyMap::LoadFromString(const VnString& text)
{
    int position = 0;
    LoadFromStringAt(text, position);
}

VnString& VnPropertyMap::ToText(VnString& out, const wchar_t* prefix, const wchar_t* suffix) const
{
    out.Empty();
    VnString line;
    ForEach([&](const VnString& key, const VnString& value) {
        line.Format(L"%s%s: %s%s", FormatArg::Wide(prefix != nullptr ? prefix : L""), FormatArg::String(key),
                    FormatArg::String(value), FormatArg::Wide(suffix != nullptr ? suffix : L""));
        out.Append(line);
    });
    return out;
}

void VnPropertyMap::WriteItems(VnXmlDocument& doc) const
{
    ForEach([&doc](const VnString& key, const VnString& value) {
        doc.AddElem(L"Item", value);
        doc.SetAttrib(doc.GetCurrent(), L"Name", key);
    });
}

void VnPropertyMap::ReadItems(VnXmlDocument& doc)
{
    Clear();
    while (doc.FindElem(L"Item"))
    {
        const uint32_t item = doc.GetCurrent();
        SetString(doc.GetAttrib(item, L"Name"), doc.GetData(item), false);
    }
}

VnString VnPropertyMap::ToXml(const wchar_t* root, bool skipIfEmpty, double version) const
{
    if (skipIfEmpty && IsEmpty())
        return VnString();
    VnXmlDocument doc;
    WriteItems(doc);
    VnString versionText;
    versionText.SetDouble(version, 1, true, 0, 0);
    VnString xml(L"<");
    xml.Append(root);
    xml.Append(L" version=\"");
    xml.Append(versionText);
    xml.Append(L"\">\r\n");
    xml.Append(doc.GetDoc());
    xml.Append(L"</");
    xml.Append(root);
    xml.AppendChar(L'>');
    return xml;
}

bool VnPropertyMap::FromXml(const VnString& text, const wchar_t* root, double version)
{
    Clear();
    if (text.IsEmpty())
        return true;
    // The structure the reader built is used whatever problems it met.
    VnXmlDocument doc(VnXmlDocument::kFlagNoCase);
    doc.SetDoc(text);
    if (!doc.FindElem(root))
        return false;
    if (VnString::ToDouble(doc.GetAttrib(doc.GetCurrent(), L"version"), nullptr) != version)
        return false;
    doc.IntoElem();
    ReadItems(doc);
    return true;
}

bool VnIpcPacket::LoadFromUtf8(const uint8_t* bytes, size_t length)
{
    // The copy ends in four zero bytes, so the text stops at the message's
    // first zero byte or its end, and no decoding step reads past it.
    const int count = length > 0x7FFFFFF0u ? 0x7FFFFFF0 : static_cast<int>(length);
    VnBuffer copy;
    uint8_t* data = copy.Reserve(count + 4, VnBuffer::kZeroFill, VnBuffer::kGrowToFit, VnBuffer::kCommit);
    for (int i = 0; i < count; ++i)
        data[i] = bytes[i];
    VnString text;
    if (count > 0 && data[0] != 0)
        text.SetFromUTF8(reinterpret_cast<const char*>(data));
    return FromXml(text, L"VNIPC", 1.0);
}
