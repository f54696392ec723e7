#pragma once

// The shared icons folder: the built-in icons written at the first start,
// and the page's commands to list, add, delete and reveal icons.

#include <string>
#include <vector>

#include "installation/model.hpp"

namespace wrenfold::installation {

// Writes the built-in icons when the icons folder does not exist; throws the
// first failure (the files written before it stay).
void load_icons();

// Every entry of the icons folder with an image extension, as File images.
std::vector<model::Image> get_installation_icon_list();
// Copies a file into the icons folder under its own file name.
void add_installation_icon(const std::string& path);
// Deletes the icon of that file name from the icons folder.
void delete_installation_icon(const std::string& path);
// Shows the icon's folder in the file manager.
void show_installation_icon(const std::string& path);

}  // namespace wrenfold::installation
