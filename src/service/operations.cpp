#include "service/operations.h"

#include <algorithm>

namespace companion::service {

std::string_view queueName(QueueKind queue) {
    switch (queue) {
        case QueueKind::connection:
            return "connection";
        case QueueKind::work:
            return "work";
        case QueueKind::ax:
            return "axQueue";
        case QueueKind::main:
            return "main";
    }
    return "?";
}

namespace {

template <class List>
struct WireTypes;
template <class... T>
struct WireTypes<TypeList<T...>> {
    // The info structs keep spans over this array, so it must have static storage; a local array
    // would leave them dangling. An empty list gives a span of length zero.
    static constexpr std::array<wire::WireType, sizeof...(T)> value{T::wire...};
};

#define COMPANION_OPERATION(ordinal_, name, Arguments, selector_, args_, replies_, queue_, reply_, feature, check) \
    OperationInfo{ordinal_,                                                                                        \
                  #name,                                                                                           \
                  selector_,                                                                                       \
                  WireTypes<OpTraits<Op::name>::ArgumentTypes>::value,                                             \
                  Arguments::parameterNames,                                                                       \
                  WireTypes<OpTraits<Op::name>::ReplyTypes>::value,                                                \
                  OpTraits<Op::name>::queue,                                                                       \
                  OpTraits<Op::name>::hasReply},
const OperationInfo kOperations[] = {
#include "service/operations.def"
};

#define COMPANION_NOTIFICATION(ordinal_, name, selector_, args_) \
    NotificationInfo{ordinal_, #name, selector_,                 \
                     WireTypes<NotificationTraits<Notification::name>::ArgumentTypes>::value},
const NotificationInfo kNotifications[] = {
#include "service/operations.def"
};

}  // namespace

std::span<const OperationInfo> operations() { return kOperations; }
std::span<const NotificationInfo> notifications() { return kNotifications; }

// A plain linear scan, so the rows need not be sorted by ordinal.
const OperationInfo* operationByOrdinal(std::uint16_t ordinal) {
    for (const auto& op : kOperations) {
        if (op.ordinal == ordinal) return &op;
    }
    return nullptr;
}

const OperationInfo* operationBySelector(std::string_view selector) {
    for (const auto& op : kOperations) {
        if (op.selector == selector) return &op;
    }
    return nullptr;
}

const NotificationInfo* notificationByOrdinal(std::uint16_t ordinal) {
    for (const auto& n : kNotifications) {
        if (n.ordinal == ordinal) return &n;
    }
    return nullptr;
}

}  // namespace companion::service
