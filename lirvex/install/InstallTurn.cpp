/*
 * Takes the install turn when constructed: it creates the record's folder, opens it with
 * HookInstallPath::openOwnFolder, then locks it exclusively, waiting up to `wait`. A folder that
 * cannot be made or opened leaves the turn unheld without error. When the lock stays busy, the
 * holder's pid is kept if the system gives it, and busyMessage words it for the person.
 */
#include "lirvex/install/InstallTurn.h"

#include "lirvex/install/CreatedFiles.h"
#include "lirvex/shared/HookInstallPath.h"

#include "LirvexCore/platform/FileLocks.h"
#include "LirvexCore/platform/PrivateFolders.h"

namespace lirvex {

std::filesystem::path InstallTurn::folder() { return CreatedFiles::recordURL().parent_path(); }

InstallTurn::InstallTurn() {
    const auto path = folder();
    std::error_code error;
    PrivateFolders::createDirectories(path, error);
    if (error) return;
    try {
        // A link planted at the folder is refused, as for every file the installer keeps there.
        folder_ = HookInstallPath::openOwnFolder(path);
    } catch (const FileError&) {
        return;
    }
    switch (FileLocks::lockExclusive(folder_.get(), wait)) {
    case FileLocks::Outcome::locked:
    case FileLocks::Outcome::unavailable: break;
    // Only a lock held by another process is busy. Unavailable goes ahead like locked, but without
    // holding the turn.
    case FileLocks::Outcome::busy:
        busy_ = true;
        holder_ = FileLocks::flockHolder(folder_.get());
        folder_.reset();
        break;
    }
}

std::string InstallTurn::busyMessage() const {
    const std::string holder = holder_ ? "（pid " + std::to_string(*holder_) + "）" : "";
    return "另一个安装或卸载进程" + holder + "正占着 " + folder().string() + "，本次没有改动；等它结束后重跑本命令";
}

}  // namespace lirvex
