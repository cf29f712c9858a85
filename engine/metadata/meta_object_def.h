// The base of every schema definition (field, index, constraint) and of their collections.
//
// A definition has a name (unique within its collection, compared ignoring case with the
// locale's rules) and an object ID that identifies it within its table across renames and
// restructures (-1 until the table data assigns one). Names are UTF-8 in memory and are stored
// as short strings of Windows-1252 bytes, at most 255 characters.
//
// A collection owns its definitions and keeps them in insertion order (field order is record
// order). It saves itself to and loads itself from a definition stream; those streams are
// stored in database files: do not change their layout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

class Stream;

class MetaObjectDef {
 public:
  MetaObjectDef() = default;
  virtual ~MetaObjectDef() = default;
  MetaObjectDef(const MetaObjectDef&) = delete;
  MetaObjectDef& operator=(const MetaObjectDef&) = delete;

  const std::string& Name() const { return name_; }
  // Cut to 255 ANSI characters.
  void SetName(std::string_view name);
  int32_t ObjectID() const { return object_id_; }
  void SetObjectID(int32_t id) { object_id_ = id; }
  // Schema name and ID are kept in memory only.
  const std::string& SchemaName() const { return schema_name_; }
  void SetSchemaName(std::string_view name) { schema_name_ = std::string(name); }
  int32_t SchemaID() const { return schema_id_; }
  void SetSchemaID(int32_t id) { schema_id_ = id; }

  // Copies every field of `source`, which must be of the same class.
  virtual void Assign(const MetaObjectDef& source);
  // The base part: name length (1 byte), name, object ID (int32).
  virtual void LoadFromStream(Stream& stream);
  virtual void SaveToStream(Stream& stream) const;

 protected:
  std::string name_;
  int32_t object_id_ = -1;
  std::string schema_name_;
  int32_t schema_id_ = -1;
};

// An ordered collection of owned definitions. Subclasses fix the definition class.
class MetaObjectDefs {
 public:
  MetaObjectDefs() = default;
  virtual ~MetaObjectDefs() = default;
  MetaObjectDefs(const MetaObjectDefs&) = delete;
  MetaObjectDefs& operator=(const MetaObjectDefs&) = delete;
  MetaObjectDefs(MetaObjectDefs&&) = default;
  MetaObjectDefs& operator=(MetaObjectDefs&&) = default;

  int Count() const { return static_cast<int>(defs_list_.size()); }
  // Raises EngineException kErrListIndexOutOfBounds for a bad index.
  MetaObjectDef* GetDef(int index) const;
  // Replaces (and frees) the definition at `index`.
  void SetDef(int index, std::unique_ptr<MetaObjectDef> def);

  // Appends an existing definition.
  virtual void Add(std::unique_ptr<MetaObjectDef> def);
  // Creates, appends and returns a new definition of the collection's class. The base class
  // raises 30339 "The method '%s' is not overrided in class '%s'".
  virtual MetaObjectDef* InternalAddCreated();
  virtual void LoadFromStream(Stream& stream);
  virtual void SaveToStream(Stream& stream) const;
  // Clears, then appends a copy of each source definition in order. A source name already
  // present raises 10424 "Duplicate field name %s" (the definitions before it stay appended).
  // Empty names are not compared.
  virtual void Assign(const MetaObjectDefs& source);
  virtual void Delete(int index);
  virtual void Insert(int index, std::unique_ptr<MetaObjectDef> def);
  virtual void Move(int from, int to);
  virtual void Clear();

  // Position of the first definition whose name equals `name` ignoring case; -1 when absent.
  int GetDefNumberByName(std::string_view name) const;
  MetaObjectDef* GetDefByName(std::string_view name) const;
  // Position of the first definition with the object ID; -1 when absent.
  int GetDefNumberByObjectId(int32_t id) const;
  MetaObjectDef* GetDefByObjectId(int32_t id) const;

  // The count read by the last load.
  int32_t LoadedItemCount() const { return loaded_item_count_; }

 protected:
  // The class name shown in error messages.
  virtual const char* ClassName() const { return "MetaObjectDefs"; }
  // A new, unattached copy of `source` for Assign.
  virtual MetaObjectDef* AddCopyOf(const MetaObjectDef& source);
  // Raises EngineException kErrDefinitionRequired when `def` is null or not of the collection's class.
  virtual void CheckItemClass(const MetaObjectDef* def) const;
  void CheckIndex(int index) const;

  std::vector<std::unique_ptr<MetaObjectDef>> defs_list_;
  int32_t loaded_item_count_ = 0;
};

}  // namespace engine
