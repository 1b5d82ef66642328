// listed_files.cpp - what the last dir listed, for the copies and the readers ahead that follow.
#include "shell/listed_files.h"

#include <cassert>

#include "runtime/file_names.h"
#include "shell/dir_line.h"

namespace shell {

char* write_source(char* at, std::string_view directory, std::string_view name) {
  at = std::transform(directory.begin(), directory.end(), at, fold);
  *at++ = '\\';
  return std::transform(name.begin(), name.end(), at, fold);
}

std::size_t source_hash(std::string_view folded_source) {
  return runtime::keyed_hash(folded_source);
}

std::size_t table_of(std::size_t hash) {
  return (hash >> (8 * sizeof hash - 8)) % source_tables;
}

listed_in_order& listing() {
  static listed_in_order made;
  return made;
}

void remember_file(std::size_t place, std::string_view source, std::size_t hash) {
  listed_in_order& order = listing();
  const std::size_t table = table_of(hash);
  const std::size_t in_table = order.by_source[table].find_or_add(source, hash);
  remembered_files& remembered = order.by_source[table][in_table];
  if (remembered.last != no_place && remembered.last >= place) return;
  order.next_under_same_source[place] = no_place;
  order.source_of[place] = in_table * source_tables + table;
  if (remembered.last == no_place)
    remembered.next = place;
  else
    order.next_under_same_source[remembered.last] = place;
  remembered.last = place;
}

void forget_files() {
  listed_in_order& order = listing();
  for (source_table& table : order.by_source)
    table.clear();
  order.files.clear();
  order.folders.clear();
  order.next_under_same_source.clear();
  order.source_of.clear();
  order.sources.clear();
  order.place_after_last_taken = 0;
  order.last_found = source_table::none;
}

const listed_file* next_listed_file(std::string_view source) {
  listed_in_order& order = listing();
  order.last_found = source_table::none;
  // The file after the last one taken, when it is the next under a source
  // that is `source` itself (a source the run built from its lower-cased
  // listing is folded already), is what the lookup by the folded name would find.
  if (order.place_after_last_taken < order.files.size()) {
    const std::size_t source_place = order.source_of[order.place_after_last_taken];
    const remembered_files& remembered = order.source(source_place);
    if (remembered.next == order.place_after_last_taken && remembered.source == source) {
      order.last_found = source_place;
      return &order.files[order.place_after_last_taken];
    }
  }
  const std::string folded = runtime::fold_name(source);
  const std::size_t hash = source_hash(folded);
  const std::size_t table = table_of(hash);
  const std::size_t in_table = order.by_source[table].find(folded, hash);
  if (in_table == source_table::none) return nullptr;
  const std::size_t found = in_table * source_tables + table;
  if (order.source(found).next == no_place) return nullptr;
  order.last_found = found;
  return &order.files[order.source(found).next];
}

void take_listed_file(const listed_file& file) {
  listed_in_order& order = listing();
  assert(order.last_found != source_table::none &&
         order.source(order.last_found).next == file.place);
  order.source(order.last_found).next = order.next_under_same_source[file.place];
  order.last_found = source_table::none;
  order.place_after_last_taken = file.place + 1;
  // The entries of the next files are looked at next: the one after the next
  // is fetched, and the source of the next, whose entry was fetched before.
  const std::size_t next = order.place_after_last_taken;
  if (next + 1 < order.source_of.size())
    __builtin_prefetch(&order.source(order.source_of[next + 1]));
  if (next < order.source_of.size())
    __builtin_prefetch(order.source(order.source_of[next]).source.data());
}

std::optional<listed_file> take_listed_file(std::string_view source) {
  const listed_file* next = next_listed_file(source);
  if (!next) return std::nullopt;
  listed_file taken = *next;
  take_listed_file(*next);
  return taken;
}

const std::deque<listed_folder>& listed_folders() {
  return listing().folders;
}

const std::deque<listed_file>& listed_files() {
  return listing().files;
}

}  // namespace shell
