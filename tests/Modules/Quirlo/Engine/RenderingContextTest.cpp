#include <gtest/gtest.h>

#include "Modules/Quirlo/RenderingContext.h"

using Modules::Quirlo::RenderingContext;

// The outermost scope makes its context current until it ends; an inner one (an include that
// re-enters the renderer) leaves the outer rendering current.
TEST(RenderingContextScope, OutermostOwnsTheThreadsRendering) {
    ASSERT_EQ(RenderingContext::Current(), nullptr);
    RenderingContext outer_context;
    RenderingContext inner_context;
    {
        const RenderingContext::Scope outer(outer_context);
        EXPECT_TRUE(outer.outermost());
        EXPECT_EQ(RenderingContext::Current(), &outer_context);
        {
            const RenderingContext::Scope inner(inner_context);
            EXPECT_FALSE(inner.outermost());
            EXPECT_EQ(RenderingContext::Current(), &outer_context);
        }
        EXPECT_EQ(RenderingContext::Current(), &outer_context);
    }
    EXPECT_EQ(RenderingContext::Current(), nullptr);
}
